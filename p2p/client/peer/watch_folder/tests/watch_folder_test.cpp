// The watch folder on a short scan interval, reporting to the tracker core's
// registry on a loopback port: what is reported, under which name, what is
// skipped, and removals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "p2p/client/peer/tracker/tests/tracking_server.h"
#include "p2p/client/peer/watch_folder/watch_folder.h"
#include "p2p/client/service/testing/fixed_keys.h"
#include "p2p/client/storage/tests/storage_fixture.h"
#include "platform/testing/sync.h"

namespace zv::p2p::client::peer::watchfolder {
namespace {

namespace fs = std::filesystem;
using platform::testing::Eventually;
const zv::Context kCtx = zv::Context::Background();

TEST(UniqueQueueTest, APendingKeyIsQueuedOnceWithItsFirstValue) {
  UniqueQueue q(100);
  ASSERT_TRUE(q.Add("/w/a", "first"));
  ASSERT_TRUE(q.Add("/w/b", ""));
  ASSERT_TRUE(q.Add("/w/a", "second"));
  auto a = q.Next(false);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::pair<std::string, std::string>{"/w/a", "first"}));
  EXPECT_EQ(q.Next(false)->first, "/w/b");
  EXPECT_FALSE(q.Next(false));
  ASSERT_TRUE(q.Add("/w/a", "third"));  // no longer pending
  EXPECT_EQ(q.Next(false)->second, "third");
  q.Close();
  EXPECT_FALSE(q.Add("/w/c", ""));
  EXPECT_FALSE(q.Next(true));
}

using pb_report = com::zorvik::p2p::v1::tracker::ReportFileRequest;

class WatchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watch_ = store_.Dir() + "/watch";
    store_.raw_.WatchFolder = watch_;
    store_.raw_.StateFilePath = watch_ + "/state";  // inside the folder: never reported
    store_.raw_.SelfGrpcAddress = "127.0.0.1:18089";
    store_.raw_.WatchFolderScanInterval = std::chrono::milliseconds(100);
    store_.raw_.ReportAvailabilityInterval = std::chrono::hours(1);
    ASSERT_TRUE(store_.Open()) << store_.last_error_;
    auto cfg = config::NewClientConfig(store_.raw_, nullptr);
    auto keys = std::make_shared<service::testing::FixedKeys>();
    tracker_service_ = tracker::NewTrackerService(kCtx, cfg, loggers_, store_.store_, keys, tracker_.Stub());
    ASSERT_TRUE(tracker_service_->RegisterOnTracker(kCtx));
    auto stop = NewFolderWatcher(kCtx, cfg, loggers_, store_.store_, tracker_service_, keys)->WatcherForWatchFolder(kCtx);
    ASSERT_TRUE(stop) << stop.error().Text();
    stop_ = *stop;
  }
  void TearDown() override {
    if (stop_) stop_();
  }
  std::vector<pb_report> Reports(const std::string& name) {
    std::vector<pb_report> out;
    for (auto& r : tracker_.FileReports()) {
      if (r.filename() == name) out.push_back(r);
    }
    return out;
  }
  void Write(const std::string& rel, const std::string& data, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(watch_ + "/" + rel, std::ios::binary | std::ios::out | mode) << data;
  }
  // Creates a marker file and waits for its report: every change made
  // before it has been worked off by then.
  void Barrier() {
    const std::string name = "marker-" + std::to_string(++markers_);
    Write(name, "m");
    ASSERT_TRUE(Eventually([&] { return !Reports(name).empty(); }));
  }

  storage::testing::StoreFixture store_;
  tracker::testing::TrackingServer tracker_;
  common::testing::Loggers loggers_;
  std::string watch_;
  std::shared_ptr<tracker::TrackerService> tracker_service_;
  StopFunc stop_;
  int markers_ = 0;
};

TEST_F(WatchFolderTest, FileWrittenInPartsIsReportedWithItsFinalContent) {
  for (int i = 0; i < 5; ++i) Write("big.bin", std::string(1000, 'a'), std::ios::app);
  ASSERT_TRUE(Eventually([&] {
    auto r = Reports("big.bin");
    return !r.empty() && r.back().size() == 5000;
  }));
  Barrier();
  EXPECT_LE(Reports("big.bin").size(), 5u);
  auto state = store_.store_->FileStateIfExist(kCtx, "big.bin");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Size, 5000);
  EXPECT_EQ(tracker_.Calls().back().substr(tracker_.Calls().back().find(' ') + 1), "work-token");
}

TEST_F(WatchFolderTest, SkipsDownloadsAndTheStateFileAndNamesSubfolders) {
  Write("part.bin.downloading", "x");
  fs::create_directories(watch_ + "/sub/deeper");
  Write("sub/deeper/f.bin", "ffff");
  Barrier();
  ASSERT_TRUE(Eventually([&] { return !Reports("sub/deeper/f.bin").empty(); }));
  for (const auto& r : tracker_.FileReports()) {
    EXPECT_EQ(r.filename().find("downloading"), std::string::npos) << r.filename();
    EXPECT_NE(r.filename(), "state");
    EXPECT_NE(r.filename(), "sub");
  }
}

TEST_F(WatchFolderTest, RemovalReachesTheTrackerAndChmodChangesNothing) {
  Write("gone.bin", "g");
  ASSERT_TRUE(Eventually([&] { return !Reports("gone.bin").empty(); }));
  const auto reported = Reports("gone.bin").size();
  ASSERT_EQ(::chmod((watch_ + "/gone.bin").c_str(), 0600), 0);
  Barrier();
  EXPECT_EQ(Reports("gone.bin").size(), reported);

  fs::remove(watch_ + "/gone.bin");
  ASSERT_TRUE(Eventually([&] {
    auto d = tracker_.Deleted();
    return std::find(d.begin(), d.end(), "gone.bin") != d.end();
  }));
  EXPECT_FALSE(store_.store_->FileStateIfExist(kCtx, "gone.bin"));
  // A file the store never knew is deleted from the tracker all the same.
  Write("never-known.bin.downloading", "x");
  Barrier();
  fs::remove(watch_ + "/never-known.bin.downloading");
  EXPECT_TRUE(Eventually([&] {
    auto d = tracker_.Deleted();
    return std::find(d.begin(), d.end(), "never-known.bin.downloading") != d.end();
  }));
}

}  // namespace
}  // namespace zv::p2p::client::peer::watchfolder
