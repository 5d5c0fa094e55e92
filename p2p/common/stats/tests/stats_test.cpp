#include "p2p/common/stats/stats.h"

#include <gtest/gtest.h>

namespace zv::p2p::common::stats {
namespace {

using namespace std::chrono_literals;

TEST(Stats, SummaryOfADownload) {
  Recorder ok;
  ok.PeerUrl = "h2:1";
  ok.PieceInfos = {{1500ms, {}, {}, "h2:1"}, {3ns, {}, {}, "h2:1"}};
  ok.File = FileInfo{2s + 7ns, {}, {}};
  const auto s = ToTestSummary(ok, "h1:1");
  EXPECT_EQ(s.target_peer_url(), "h2:1");
  ASSERT_EQ(s.pieces_duration_size(), 2);
  EXPECT_EQ(s.pieces_duration(0).seconds(), 1);
  EXPECT_EQ(s.pieces_duration(0).nanos(), 500000000);
  EXPECT_EQ(s.pieces_duration(1).nanos(), 3);
  EXPECT_EQ(s.file_duration().seconds(), 2);
  EXPECT_EQ(s.file_duration().nanos(), 7);
  EXPECT_EQ(s.err(), "");

  Recorder failed;
  failed.PeerUrl = "h3:1";
  failed.Err = "connection refused";
  const auto f = ToTestSummary(failed, "h1:1");
  EXPECT_EQ(f.pieces_duration_size(), 0);
  EXPECT_EQ(f.file_duration().seconds(), 0);
  EXPECT_EQ(f.file_duration().nanos(), 1);
  EXPECT_EQ(f.err(), "Peer h1:1 downloaded from peer h3:1. error: connection refused");

  auto back = FromTestSummary(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->PeerUrl, "h2:1");
  ASSERT_EQ(back->PieceInfos.size(), 2u);
  EXPECT_EQ(back->PieceInfos[0].Duration, 1500ms);
  EXPECT_EQ(back->File->Duration, 2s + 7ns);
  EXPECT_FALSE(back->Err.has_value());
}

TEST(Stats, DurationsProtobufRefusesFailTheSummary) {
  struct Case {
    const char* name;
    std::int64_t seconds;
    std::int32_t nanos;
    bool ok;
  };
  const Case cases[] = {
      {"plain", 5, 10, true},
      {"negative", -5, -10, true},
      {"mixed signs", 5, -10, false},
      {"nanos out of range", 0, 1'000'000'000, false},
      {"beyond ten thousand years", 315'576'000'001, 0, false},
      {"beyond int64 nanoseconds", 10'000'000'000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    com::zorvik::p2p::v1::tracker::TestSummary s;
    s.mutable_file_duration()->set_seconds(c.seconds);
    s.mutable_file_duration()->set_nanos(c.nanos);
    EXPECT_EQ(FromTestSummary(s).has_value(), c.ok);
    com::zorvik::p2p::v1::tracker::TestSummary p;
    *p.add_pieces_duration() = s.file_duration();
    EXPECT_EQ(FromTestSummary(p).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace zv::p2p::common::stats
