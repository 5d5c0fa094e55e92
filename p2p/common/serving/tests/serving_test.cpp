#include <gtest/gtest.h>

#include <deque>

#include "fixtures.h"
#include "p2p/common/serving/file_service.h"
#include "p2p/common/serving/provider.h"

namespace zv::p2p::common {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t MiB2 = byteutil::kPieceSize;

TEST(WorkToken, NeverWaitsAndNeverOverfills) {
  throttle::WorkToken none(0);
  EXPECT_FALSE(none.ImmediatelyGet());
  throttle::WorkToken two(2);
  EXPECT_TRUE(two.ImmediatelyGet());
  EXPECT_TRUE(two.ImmediatelyGet());
  EXPECT_FALSE(two.ImmediatelyGet());
  two.Return();
  EXPECT_TRUE(two.ImmediatelyGet());
  two.Return();
  two.Return();
  two.Return();  // one too many: ignored
  EXPECT_TRUE(two.ImmediatelyGet());
  EXPECT_TRUE(two.ImmediatelyGet());
  EXPECT_FALSE(two.ImmediatelyGet());
}

TEST(Subpieces, CutAndCharged) {
  struct Case {
    const char* name;
    std::int64_t size, subpiece;
    std::vector<size_t> sent;
    std::vector<std::int64_t> charged;
  };
  const Case cases[] = {
      {"full piece", MiB2, 524288, {524288, 524288, 524288, 524288}, {512, 512, 512, 512}},
      {"last piece of 5,000,000", 805696, 524288, {524288, 281408}, {512, 274}},
      {"700,000", 700000, 524288, {524288, 175712}, {512, 171}},
      {"size not dividing", 10, 4, {4, 4, 2}, {0, 0, 0}},
      {"below 1 KiB takes no permit", 1023, 524288, {1023}, {0}},
      {"empty sends nothing", 0, 524288, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CountingLimiter limiter;
    std::vector<size_t> sent;
    std::string joined;
    const std::string content = testing::Content(c.size);
    ASSERT_TRUE(file::BreakIntoSubpiecesAndSend(c.subpiece, content, limiter,
                                                [&](std::string_view d, const file::PieceBytes&) {
      sent.push_back(d.size());
      joined += d;
      return zv::Ok();
    }));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(limiter.charges, c.charged);
    EXPECT_EQ(joined, content);
  }
}

TEST(Subpieces, FirstFailedSendStopsAndBadSizeIsRefused) {
  testing::CountingLimiter limiter;
  int calls = 0;
  auto st = file::BreakIntoSubpiecesAndSend(4, "0123456789", limiter,
                                            [&](std::string_view, const file::PieceBytes&) -> zv::Status {
    return ++calls == 2 ? zv::Fail(zv::Error("gone")) : zv::Ok();
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "gone");
  EXPECT_EQ(calls, 2);
  auto ok = [](std::string_view, const file::PieceBytes&) { return zv::Ok(); };
  EXPECT_FALSE(file::BreakIntoSubpiecesAndSend(0, "x", limiter, ok));
}

TEST(RateLimiter, UploadOf2MiBAt1024KiBPerSecondTakesAbout2s) {
  auto clock = std::make_shared<testing::ManualClock>();
  auto limiter = throttle::NewRateLimiter(1024, clock);
  const auto t0 = clock->Now();
  const std::string piece = testing::Content(MiB2);
  auto ok = [](std::string_view, const file::PieceBytes&) { return zv::Ok(); };
  ASSERT_TRUE(file::BreakIntoSubpiecesAndSend(524288, piece, *limiter, ok));
  const auto took = clock->Now() - t0;
  // 2048 permits, the first at once, each further 1/1024 s later.
  EXPECT_NEAR(std::chrono::duration<double>(took).count(), 2047.0 / 1024, 1e-5);

  auto unlimited = throttle::NewRateLimiter(0, clock);
  const auto t1 = clock->Now();
  unlimited->Use(1 << 20);
  EXPECT_EQ(clock->Now(), t1);
}

// A stream given as a list of chunks, then its end or an error.
file::ReceiveFn Stream(std::deque<std::string> chunks, std::optional<std::string> error = std::nullopt) {
  auto q = std::make_shared<std::deque<std::string>>(std::move(chunks));
  return [q, error]() -> zv::Result<std::optional<std::string>> {
    if (!q->empty()) {
      std::string c = std::move(q->front());
      q->pop_front();
      return std::optional<std::string>(std::move(c));
    }
    if (error) return zv::Fail(zv::Error(*error));
    return std::optional<std::string>();
  };
}

TEST(ReceivePiece, Table) {
  const std::string quarter(MiB2 / 4, 'q');
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::optional<std::string> error;
    std::int64_t want_size;  // -1: fails
  };
  const Case cases[] = {
      {"exactly 2 MiB in chunks", {quarter, quarter, quarter, quarter}, std::nullopt, MiB2},
      {"one byte more fails", {quarter, quarter, quarter, quarter, "x"}, std::nullopt, -1},
      {"ends at once: empty piece", {}, std::nullopt, 0},
      {"stream error drops what came", {quarter}, "rpc error: code = Unavailable", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CountingLimiter limiter;
    auto r = file::ReceivePieceFromStreaming(0, limiter, Stream(c.chunks, c.error));
    if (c.want_size < 0) {
      EXPECT_FALSE(r.has_value());
      if (c.error) {
        EXPECT_EQ(r.error().Text(), *c.error);
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(static_cast<std::int64_t>(r->size()), c.want_size);
    }
  }
}

TEST(ReceivePiece, ThrottleChargesGrowWithTheLargestChunk) {
  testing::CountingLimiter limiter;
  ASSERT_TRUE(file::ReceivePieceFromStreaming(2048, limiter,
                                              Stream({std::string(65536, 'a'), std::string(100, 'b')})));
  EXPECT_EQ(limiter.charges, (std::vector<std::int64_t>{2, 64, 64}));
  testing::CountingLimiter zero;
  ASSERT_TRUE(file::ReceivePieceFromStreaming(0, zero, Stream({std::string(512, 'a')})));
  EXPECT_EQ(zero.charges, (std::vector<std::int64_t>{0, 0}));
}

TEST(MetaInfo, PreparedFromPieces) {
  testing::MemoryStore store;
  store.Put("repo/f", testing::Content(5000000));
  auto info = store.FileInfoByFilename(zv::Context::Background(), "repo/f");
  ASSERT_TRUE(info.has_value());
  info->Pieces[7] = {"\1\2\3\4", 0};  // a piece of size 0 is left out
  const auto resp = handler::PrepareMetaInfo(info->Pieces, info->Checksum);
  EXPECT_EQ(resp.checksum(), info->Checksum);
  ASSERT_EQ(resp.pieces_size(), 3);
  std::map<int, std::optional<int>> sizes;
  for (const auto& m : resp.pieces()) {
    sizes[m.pos()] = m.has_size() ? std::optional<int>(m.size().value()) : std::nullopt;
    EXPECT_EQ(m.checksum(), info->Pieces[m.pos()].Checksum);
  }
  EXPECT_EQ(sizes, (std::map<int, std::optional<int>>{{0, std::nullopt}, {1, std::nullopt}, {2, 805696}}));
}

TEST(FileService, PieceOutsideTheFile) {
  auto store = std::make_shared<testing::MemoryStore>();
  store->Put("f", testing::Content(MiB2 + 1));
  auto cfg = std::make_shared<testing::Settings>();
  testing::Loggers loggers;
  auto files = file::NewFileService(zv::Context::Background(), cfg, loggers, store);
  auto send = [](std::string_view, const file::PieceBytes&) { return zv::Ok(); };
  struct Case {
    std::int64_t n;
    std::string err;
  };
  const Case cases[] = {
      {0, ""},
      {1, ""},
      {2, "piece number 2 is outside the file f limits (4194304/2097153)"},
      {-1, "piece number -1 is outside the file f limits (-2097152/2097153)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto st = files->ReadPieceFromFile(zv::Context::Background(), "f", c.n, send);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.err);
    }
  }
  auto missing = files->CalcPiecesAndFileChecksum(zv::Context::Background(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "can't read file state for nope: no such file nope");
}

}  // namespace
}  // namespace zv::p2p::common
