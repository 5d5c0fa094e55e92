// The size bound of the file cache: what counts, what is evicted, and what
// is never evicted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commons/log/testing/recording_logger.h"
#include "p2p/client/storage/lru_size_cache.h"
#include "platform/testing/temp_dir.h"

namespace zv::p2p::client::storage {
namespace {

class CacheTest : public ::testing::Test {
 protected:
  Entry Make(const std::string& name, std::int64_t size, FileStatus status = FileStatus::kComplete) {
    auto s = std::make_shared<FileState>();
    s->Status = status;
    s->FilePath = dir_.Path() + "/" + name;
    std::ofstream(s->FilePath, std::ios::binary) << std::string(static_cast<std::size_t>(size), 'x');
    return s;
  }
  LruSizeCache Cache(std::int64_t max_mb) {
    return LruSizeCache(zv::Context::Background(), log_, 50, max_mb,
                        [this](const zv::Context&, const std::string& name, const Entry&, const Snapshot& rest) {
                          evicted_.push_back(name);
                          remaining_ = rest.entries.size();
                        });
  }
  platform::testing::TempDir dir_{"peer-cache"};
  std::shared_ptr<commons::log::testing::RecordingLogger> log_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  std::vector<std::string> evicted_;
  std::size_t remaining_ = 0;
};

TEST_F(CacheTest, SizeBoundCountsWholeMiBOfUnprotectedFiles) {
  struct Case {
    std::int64_t max_mb;
    std::vector<std::pair<std::int64_t, FileStatus>> files;
    std::vector<std::string> evicted;
  } cases[] = {
      // 1.5 MiB counts 1, under 1 MiB counts 0.
      {2, {{1572864, FileStatus::kComplete}, {1572864, FileStatus::kComplete}, {1000000, FileStatus::kComplete}}, {}},
      {1, {{1572864, FileStatus::kComplete}, {1572864, FileStatus::kComplete}}, {"f0"}},
      // A download in progress is neither counted nor evicted, however large.
      {0, {{3 * 1048576, FileStatus::kDownloading}, {1048576, FileStatus::kComplete}}, {"f1"}},
      {0, {{3 * 1048576, FileStatus::kDownloading}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_mb);
    evicted_.clear();
    auto cache = Cache(c.max_mb);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string name = "f" + std::to_string(i);
      cache.Set(name, Make(name, c.files[i].first, c.files[i].second));
    }
    cache.PruneCache();
    EXPECT_EQ(evicted_, c.evicted);
    for (const auto& name : c.evicted) EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/" + name));
  }
}

TEST_F(CacheTest, RemovingAnEntryWhoseFileIsGoneLogsNoWarning) {
  auto cache = Cache(100);
  cache.Set("a", Make("a", 1));
  std::filesystem::remove(dir_.Path() + "/a");
  cache.Remove("a");
  cache.Remove("never");
  EXPECT_EQ(evicted_, std::vector<std::string>{"a"});
  EXPECT_EQ(remaining_, 0u);
  EXPECT_TRUE(log_->Matching("Cleanup").empty());
}

TEST_F(CacheTest, StoringAgainAsDownloadingLeavesTheEvictionOrder) {
  auto cache = Cache(0);
  cache.Set("a", Make("a", 1048576));
  cache.Set("a", Make("a", 1048576, FileStatus::kDownloading));
  cache.PruneCache();
  EXPECT_TRUE(evicted_.empty());
  EXPECT_EQ(cache.Length(), 1u);
}

}  // namespace
}  // namespace zv::p2p::client::storage
