// The piece provider over a blob store in memory: the information cache,
// the 16-piece content windows, and what happens when reads fail or race.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/provider/provider.h"
#include "p2p/tracker/provider/tests/fake_store.h"
#include "platform/testing/sync.h"

namespace zv::p2p::tracker::provider {
namespace {

using common::byteutil::kPieceSize;
using common::store::BlobPart;
constexpr std::int64_t kMiB = 1048576;

class ProviderTest : public ::testing::Test {
 protected:
  void Build(config::TrackerConfigImpl raw = {}) {
    provider_ = NewPieceRetrieverConsumer(ctx_, config::NewTrackerConfig(raw), loggers_, store_);
  }
  zv::Result<std::string> Piece(const std::string& path, std::int64_t n, std::int64_t size) {
    auto b = common::byteutil::PieceBounds(n, size);
    return provider_->GetBinaryPartsByPathOrChecksum(ctx_, sha_[path], path, {BlobPart{b.start, b.end}});
  }
  void PutFile(const std::string& path, std::int64_t size) {
    content_[path] = testing::Content(size);
    sha_[path] = testing::FakeStore::Sha256(content_[path]);
    store_->Put(path, content_[path]);
  }
  std::string Expected(const std::string& path, std::int64_t n) {
    return content_[path].substr(n * kPieceSize, kPieceSize);
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  std::shared_ptr<testing::FakeStore> store_ = std::make_shared<testing::FakeStore>();
  std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> provider_;
  std::map<std::string, std::string> content_, sha_;
};

TEST_F(ProviderTest, FirstPieceOfASmallFileFillsItsPiecesWithOneWindowRead) {
  Build();
  PutFile("repo/small", 5 * kMiB);
  auto first = Piece("repo/small", 0, 5 * kMiB);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), static_cast<size_t>(kPieceSize));
  EXPECT_EQ(*first, Expected("repo/small", 0));
  ASSERT_EQ(store_->PartReads(), 1u);
  ASSERT_EQ(store_->PartRead(0).size(), 1u);
  EXPECT_EQ(store_->PartRead(0)[0].Start, 0);
  EXPECT_EQ(store_->PartRead(0)[0].End, kWindowSize);
  auto second = Piece("repo/small", 1, 5 * kMiB);
  auto last = Piece("repo/small", 2, 5 * kMiB);
  ASSERT_TRUE(second && last);
  EXPECT_EQ(*second, Expected("repo/small", 1));
  EXPECT_EQ(last->size(), static_cast<size_t>(kMiB));
  EXPECT_EQ(*last, Expected("repo/small", 2));
  EXPECT_EQ(store_->PartReads(), 1u);
}

TEST_F(ProviderTest, AMissingPieceFillsItsWindowOfSixteen) {
  Build();
  PutFile("repo/large", 40 * kMiB);  // 20 pieces
  ASSERT_TRUE(Piece("repo/large", 3, 40 * kMiB));
  ASSERT_EQ(store_->PartReads(), 1u);
  EXPECT_EQ(store_->PartRead(0)[0].Start, 3 * kPieceSize);
  for (std::int64_t n = 3; n <= 18; ++n) {
    auto p = Piece("repo/large", n, 40 * kMiB);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, Expected("repo/large", n)) << n;
  }
  EXPECT_EQ(store_->PartReads(), 1u);
  ASSERT_TRUE(Piece("repo/large", 19, 40 * kMiB));
  EXPECT_EQ(store_->PartReads(), 2u);
  ASSERT_TRUE(Piece("repo/large", 2, 40 * kMiB));
  EXPECT_EQ(store_->PartReads(), 3u);
}

TEST_F(ProviderTest, PartsThatAreNotOneWholePieceAreReadDirectly) {
  Build();
  PutFile("repo/f", 5 * kMiB);
  struct Case {
    std::vector<BlobPart> parts;
  };
  for (const auto& c : std::vector<Case>{{{{1000, 2000}}},
                                         {{{0, kPieceSize + 1}}},
                                         {{{0, 10}, {kPieceSize, kPieceSize + 10}}}}) {
    const size_t before = store_->PartReads();
    for (int i = 0; i < 2; ++i) {
      auto r = provider_->GetBinaryPartsByPathOrChecksum(ctx_, sha_["repo/f"], "repo/f", c.parts);
      ASSERT_TRUE(r);
      std::string want;
      for (const auto& p : c.parts) want += content_["repo/f"].substr(p.Start, p.End - p.Start);
      EXPECT_EQ(*r, want);
    }
    EXPECT_EQ(store_->PartReads(), before + 2);  // not cached
    EXPECT_EQ(store_->PartRead(before).size(), c.parts.size());
  }
}

TEST_F(ProviderTest, ConcurrentRequestsForAMissingPieceMakeOneRead) {
  Build();
  PutFile("repo/f", 5 * kMiB);
  store_->Hold(true, false);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto p = Piece("repo/f", 0, 5 * kMiB);
      if (p && *p == Expected("repo/f", 0)) ++good;
    });
  }
  ASSERT_TRUE(platform::testing::Eventually([&] { return store_->PartReads() >= 1; }));
  store_->Hold(false, false);
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  EXPECT_EQ(store_->PartReads(), 1u);
}

TEST_F(ProviderTest, AFailedWindowReadIsRetriedByTheNextRequest) {
  Build();
  PutFile("repo/f", 5 * kMiB);
  store_->FailNext(1);
  auto failed = Piece("repo/f", 0, 5 * kMiB);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "can't Get Binary parts blob store: 502");
  auto again = Piece("repo/f", 1, 5 * kMiB);  // released empty: read again, not waited for
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Expected("repo/f", 1));
  EXPECT_EQ(store_->PartReads(), 2u);
}

TEST_F(ProviderTest, AWaiterOnAFailedReadReadsAgain) {
  Build();
  PutFile("repo/f", 5 * kMiB);
  store_->FailNext(1);
  store_->Hold(true, false);
  zv::Result<std::string> a = zv::Fail(zv::Error("unset")), b = zv::Fail(zv::Error("unset"));
  std::thread ta([&] { a = Piece("repo/f", 0, 5 * kMiB); });
  ASSERT_TRUE(platform::testing::Eventually([&] { return store_->PartReads() >= 1; }));
  std::thread tb([&] { b = Piece("repo/f", 0, 5 * kMiB); });
  store_->Hold(false, false);
  ta.join();
  tb.join();
  EXPECT_FALSE(a);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(*b, Expected("repo/f", 0));
  EXPECT_EQ(store_->PartReads(), 2u);
}

TEST_F(ProviderTest, FileInformationIsComputedOnceAndCachesPieces) {
  Build();
  PutFile("repo/f", 5 * kMiB);
  auto info = provider_->FileInfoByFilename(ctx_, "repo/f");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size, 5 * kMiB);
  EXPECT_EQ(info->Checksum, sha_["repo/f"]);
  EXPECT_EQ(info->Pieces.size(), 3u);
  ASSERT_TRUE(provider_->FileInfoByFilename(ctx_, "repo/f"));
  EXPECT_EQ(store_->InfoReads(), 1);
  // The pieces passed by while computing are served without a read.
  for (std::int64_t n = 0; n < 3; ++n) {
    auto p = Piece("repo/f", n, 5 * kMiB);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, Expected("repo/f", n));
  }
  EXPECT_EQ(store_->PartReads(), 0u);
}

TEST_F(ProviderTest, AFailedComputationIsRetriedAndEvictionComputesAgain) {
  config::TrackerConfigImpl raw;
  raw.FileInfoCacheSize = 2;
  Build(raw);
  PutFile("a", 10);
  PutFile("b", 10);
  PutFile("c", 10);
  store_->FailNext(0, 1);
  EXPECT_FALSE(provider_->FileInfoByFilename(ctx_, "a"));
  ASSERT_TRUE(provider_->FileInfoByFilename(ctx_, "a"));
  EXPECT_EQ(store_->InfoReads(), 2);
  ASSERT_TRUE(provider_->FileInfoByFilename(ctx_, "b"));
  ASSERT_TRUE(provider_->FileInfoByFilename(ctx_, "c"));  // evicts "a"
  ASSERT_TRUE(provider_->FileInfoByFilename(ctx_, "a"));
  EXPECT_EQ(store_->InfoReads(), 5);
}

TEST_F(ProviderTest, ConcurrentCallersWaitForOneComputation) {
  Build();
  PutFile("repo/f", 3 * kMiB);
  EXPECT_EQ(provider_->FileInfoLock(ctx_, "repo/f"), nullptr);
  store_->Hold(false, true);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (auto info = provider_->FileInfoByFilename(ctx_, "repo/f"); info && info->Size == 3 * kMiB) ++good;
    });
  }
  ASSERT_TRUE(platform::testing::Eventually([&] { return store_->InfoReads() >= 1; }));
  std::atomic<bool> lock_taken{false};
  std::thread waiter([&] {
    auto lock = provider_->FileInfoLock(ctx_, "repo/f");  // waits for the computation
    lock_taken = lock != nullptr;
  });
  store_->Hold(false, false);
  for (auto& t : threads) t.join();
  waiter.join();
  EXPECT_TRUE(lock_taken);
  EXPECT_EQ(good.load(), 6);
  EXPECT_EQ(store_->InfoReads(), 1);
}

TEST_F(ProviderTest, AFullContentCacheCachesOnlyAQuarterOfANewFile) {
  config::TrackerConfigImpl raw;
  raw.ContentCacheSize = 8;
  Build(raw);
  PutFile("one", 8 * kPieceSize);
  PutFile("two", 8 * kPieceSize);
  ASSERT_TRUE(provider_->FileInfoByFilename(ctx_, "one"));  // fills all 8 entries
  ASSERT_TRUE(provider_->FileInfoByFilename(ctx_, "two"));  // full: caches 2 more, evicting 2 of "one"
  for (std::int64_t n : {0, 1}) ASSERT_TRUE(Piece("two", n, 8 * kPieceSize));
  EXPECT_EQ(store_->PartReads(), 0u);
  ASSERT_TRUE(Piece("two", 2, 8 * kPieceSize));
  EXPECT_EQ(store_->PartReads(), 1u);
}

}  // namespace
}  // namespace zv::p2p::tracker::provider
