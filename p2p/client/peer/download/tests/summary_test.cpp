#include "p2p/client/peer/download/summary.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commons/log/testing/recording_logger.h"
#include "platform/testing/temp_dir.h"

namespace zv::p2p::client::peer::download {
namespace {

using common::stats::PieceInfo;
using common::stats::Recorder;
using std::chrono::milliseconds;

const auto kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

PieceInfo Piece(int start_ms, int finish_ms, milliseconds took, const std::string& peer = "p") {
  return {.Duration = took, .Start = kStart + milliseconds(start_ms), .Finish = kStart + milliseconds(finish_ms), .PeerUrl = peer};
}

Recorder WithFile(milliseconds duration, std::vector<PieceInfo> pieces) {
  Recorder r;
  r.File = common::stats::FileInfo{.Duration = duration, .Start = kStart, .Finish = kStart + duration};
  r.PieceInfos = std::move(pieces);
  return r;
}

TEST(BreakIntoBucketsTest, PiecesToBuckets) {
  struct Case {
    const char* name;
    milliseconds file;
    PieceInfo piece;
    double length;
    std::map<int, double> want;  // buckets not named hold 0.00001
  } cases[] = {
      // 2 MB in 1 s is 2 MB/s; 30% of one 100 ms bucket.
      {"one bucket", milliseconds(2000), Piece(150, 180, milliseconds(1000)), 100, {{1, 0.6}}},
      // 1 MB/s over three buckets: a third each, scaled by the part covered.
      {"three buckets", milliseconds(2000), Piece(150, 350, milliseconds(2000)), 100,
       {{1, 1.0 / 6}, {2, 1.0 / 3}, {3, 1.0 / 6}}},
      // Finishing past the 20th bucket (the checksum time is not in the
      // file's duration): the overflow counts in the last bucket.
      {"past the end", milliseconds(2000), Piece(1950, 2250, milliseconds(1000)), 100, {{19, 1.5}}},
      {"wholly past the end", milliseconds(2000), Piece(2500, 2550, milliseconds(1000)), 100, {{19, 1.0}}},
      // Under 20 ms the buckets are 1 ms long instead of 0.
      {"short file", milliseconds(10), Piece(2, 4, milliseconds(1000)), 1, {{2, 2.0 / 3}, {3, 2.0 / 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [series, length] = breakIntoBuckets(kNumberOfBuckets, WithFile(c.file, {c.piece}));
    EXPECT_DOUBLE_EQ(length, c.length);
    ASSERT_EQ(series.size(), 20u);
    for (int b = 0; b < 20; ++b) {
      const auto it = c.want.find(b);
      EXPECT_NEAR(series[static_cast<std::size_t>(b)], it == c.want.end() ? 0.00001 : it->second, 1e-9) << b;
    }
  }
}

TEST(SummaryTest, CountsPerPeer) {
  EXPECT_EQ(buildSummary({}), "");
  const auto counts = toDownloadInfo({Piece(0, 1, milliseconds(1), "a"), Piece(0, 1, milliseconds(1), "b"),
                                      Piece(0, 1, milliseconds(1), "a")});
  EXPECT_EQ(counts, (std::map<std::string, int>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(buildSummary({{"a", 3}}), "a: 3");
}

TEST(SummaryTest, GoldenLine) {
  zv::platform::testing::TempDir dir;
  const std::string final_path = dir.Path() + "/a.bin";
  std::ofstream(final_path) << std::string(3 * 1048576 + 5, 'x');
  Recorder r = WithFile(milliseconds(1000), {Piece(0, 400, milliseconds(400), "peerA:1"),
                                             Piece(500, 1000, milliseconds(500), "peerA:1")});
  r.ChecksumDuration = milliseconds(500);
  zv::commons::log::testing::RecordingLogger logger;
  ASSERT_TRUE(printSummary(zv::Context::Background(), logger, r, "repo/a.bin", final_path).has_value());
  ASSERT_EQ(logger.Lines().size(), 1u);
  const std::string want =
      "Download file repo/a.bin finished successfully. Download summary: 3MB downloaded in 1s; checksum calculation in 500ms; total time 1.5s; download speed: 3.000000MB/s; downloaded from: peerA:1: 2\n"
      "     0.56┼───────╮\n"
      "     0.50┤       │\n"
      "     0.44┤       │\n"
      "     0.39┤       │ ╭─────────\n"
      "     0.33┤       │ │\n"
      "     0.28┤       │ │\n"
      "     0.22┤       │ │\n"
      "     0.17┤       │ │\n"
      "     0.11┤       │ │\n"
      "     0.06┤       │ │\n"
      "     0.00┤       ╰─╯\n"
      "          Y axis is MB/s. File duration 1s. Bucket size 50ms";
  EXPECT_EQ(logger.Lines()[0], want);

  EXPECT_FALSE(printSummary(zv::Context::Background(), logger, r, "repo/a.bin", dir.Path() + "/missing").has_value());
  EXPECT_EQ(logger.Lines().size(), 1u);
}

}  // namespace
}  // namespace zv::p2p::client::peer::download
