// The bundle maker on a temporary folder: the archive's name and entries,
// one bundle at a time, names that would leave the folder, and removal.
#include "commons/supportbundle/bundle/bundle.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "commons/log/testing/recording_logger.h"
#include "commons/supportbundle/bundle/testing/zip_entries.h"
#include "platform/testing/temp_dir.h"

namespace zv::commons::supportbundle {
namespace {

namespace fs = std::filesystem;

using commons::supportbundle::testing::ZipEntries;

// A part with one file, so that the archive has an entry to look for.
class NotePart : public PartAggregator {
 public:
  std::string DirName() const override { return "notes"; }
  Result<std::vector<std::shared_ptr<AggregationDescriptor>>> Descriptors() override {
    class Note : public AggregationDescriptor {
     public:
      Status WriteToFile(const zv::Context&, const std::string& dir, const std::string&) override {
        fs::create_directories(dir);
        std::ofstream(fs::path(dir) / "note.txt") << "hello";
        return Ok();
      }
    };
    return std::vector<std::shared_ptr<AggregationDescriptor>>{std::make_shared<Note>()};
  }
};

BundleOptionsFunc Notes() {
  return [] {
    return Result<std::vector<OptFunc>>(std::vector<OptFunc>{
        [](std::vector<std::shared_ptr<PartAggregator>>& parts) { parts.push_back(std::make_shared<NotePart>()); }});
  };
}

class BundleMakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogger(log::NilLogger());
  }

  zv::platform::testing::TempDir tmp_{"bundle-maker"};
  const std::string dir_ = tmp_.Path();
  std::shared_ptr<log::testing::RecordingLogger> log_ = std::make_shared<log::testing::RecordingLogger>();
  BundleMaker maker_{"metadata", LogTo(log_)};
};

TEST_F(BundleMakerTest, ArchiveNameAndEntries) {
  auto bundle = maker_.Create(zv::Context::Background(), dir_, {"b1", "t", "i", "n"}, Notes());
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(bundle->Id, "b1");
  EXPECT_EQ(bundle->ArchivePath, dir_ + "/b1_t@i_n.zip");
  EXPECT_EQ(bundle->ArchiveMimeType, "application/zip");
  EXPECT_TRUE(ZipEntries(bundle->ArchivePath).count("t/i/n/metadata/notes/note.txt"));
  EXPECT_FALSE(fs::exists(dir_ + "/b1_t@i_n"));  // the work folder is gone
  EXPECT_TRUE(log_->Has("info Successfully created support bundle at: " + bundle->ArchivePath));

  maker_.DeleteArchiveQuietly(zv::Context::Background(), *bundle);
  EXPECT_FALSE(fs::exists(bundle->ArchivePath));
  maker_.DeleteArchiveQuietly(zv::Context::Background(), Bundle{});  // nothing to do, nothing logged
  maker_.DeleteArchiveQuietly(zv::Context::Background(), *bundle);   // gone already: a warning
  EXPECT_TRUE(log_->Has("warn Failed deleting support bundle '" + bundle->ArchivePath + "' after successful stream"));
}

TEST_F(BundleMakerTest, ServiceIdFolder) {
  BundleLayout l{"b1", "zvgw", "01abc", "node.example.com", true};
  auto bundle = maker_.Create(zv::Context::Background(), dir_, l, Notes());
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_TRUE(ZipEntries(bundle->ArchivePath).count("zvgw/zvgw@01abc/node.example.com/metadata/notes/note.txt"));
}

TEST_F(BundleMakerTest, NamesThatWouldLeaveTheFolderAreRefused) {
  const BundleLayout cases[] = {
      {"", "t", "i", "n"},    {"../x", "t", "i", "n"}, {"a/b", "t", "i", "n"}, {"b", "..", "i", "n"},
      {"b", "t", "i/..", "n"}, {"b", "t", "i", "../n"}, {"b", "t", "i", ".."},  {"b", "t", "i", ""},
      {"b c", "t", "i", "n"},
  };
  for (const auto& l : cases) {
    auto bundle = maker_.Create(zv::Context::Background(), dir_, l, Notes());
    ASSERT_FALSE(bundle) << l.BundleId << " " << l.NodeId;
    EXPECT_TRUE(bundle.error().Is(ErrorKind::kInvalidArgument));
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(BundleMakerTest, SecondBundleIsRefusedWhileOneIsMade) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  BundleOptionsFunc slow = [&]() -> Result<std::vector<OptFunc>> {
    std::unique_lock g(mu);
    inside = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    return Notes()();
  };
  Result<Bundle> first = Fail(Error("not run"));
  std::thread t([&] { first = maker_.Create(zv::Context::Background(), dir_, {"b1", "t", "i", "n"}, slow); });
  {
    std::unique_lock g(mu);
    cv.wait(g, [&] { return inside; });
  }
  auto second = maker_.Create(zv::Context::Background(), dir_, {"b2", "t", "i", "n"}, Notes());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "cannot create multiple support bundles simultaneously");
  {
    std::lock_guard g(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_TRUE(first) << first.error().Text();
  auto third = maker_.Create(zv::Context::Background(), dir_, {"b3", "t", "i", "n"}, Notes());
  EXPECT_TRUE(third) << third.error().Text();
}

TEST_F(BundleMakerTest, FailedOptionsWriteNothing) {
  auto bundle = maker_.Create(zv::Context::Background(), dir_, {"b1", "t", "i", "n"},
                              [] { return Result<std::vector<OptFunc>>(Fail(Error("failed parsing start date"))); });
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().Text(), "failed parsing start date");
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace zv::commons::supportbundle
