// The tracker client against the tracker core's registry served on a
// loopback port: what a registration lists, registering again after the
// tracker forgot the peer, retries, and the shutdown report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "p2p/client/peer/tracker/tests/tracking_server.h"
#include "p2p/client/peer/tracker/tracker.h"
#include "p2p/client/service/testing/fixed_keys.h"
#include "p2p/client/storage/tests/storage_fixture.h"
#include "platform/testing/sync.h"

namespace zv::p2p::client::peer::tracker {
namespace {

using platform::testing::Eventually;
const zv::Context kCtx = zv::Context::Background();

class TrackerClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.raw_.WatchFolder = store_.Dir() + "/watch";
    store_.raw_.SelfGrpcAddress = "127.0.0.1:18088";
    store_.raw_.ReportAvailabilityInterval = std::chrono::milliseconds(50);
    store_.raw_.MaximumErrorDelay = std::chrono::milliseconds(32);
    store_.raw_.MaximumNumberOfCallRetries = 3;
    std::filesystem::create_directories(store_.raw_.WatchFolder);
    ASSERT_TRUE(store_.Open()) << store_.last_error_;
  }
  std::shared_ptr<TrackerService> Make() {
    return NewTrackerService(kCtx, config::NewClientConfig(store_.raw_, nullptr), loggers_, store_.store_,
                             std::make_shared<service::testing::FixedKeys>(), tracker_.Stub());
  }
  void WriteWatched(const std::string& name, std::int64_t size) {
    std::ofstream(store_.raw_.WatchFolder + "/" + name, std::ios::binary)
        << std::string(static_cast<std::size_t>(size), 'w');
  }

  storage::testing::StoreFixture store_;
  testing::TrackingServer tracker_;
  common::testing::Loggers loggers_;
};

TEST_F(TrackerClientTest, RegistrationListsWatchFolderFilesFirst) {
  WriteWatched("b.bin", 10);
  WriteWatched("a.bin", 5);
  std::filesystem::create_directories(store_.raw_.WatchFolder + "/sub");
  // Known to the store: one under a watch-folder name, one elsewhere, one
  // download with no piece yet.
  ASSERT_TRUE(store_.store_->RecalculateFileState(kCtx, "a.bin", store_.MakeFile("other-a", 7)));
  ASSERT_TRUE(store_.store_->RecalculateFileState(kCtx, "repo/c", store_.MakeFile("c", 3)));
  ASSERT_TRUE(store_.store_->RecalculateFileState(kCtx, "repo/d", store_.Dir() + "/d.downloading"));

  auto service = Make();
  ASSERT_TRUE(service->RegisterOnTracker(kCtx));
  auto regs = tracker_.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  const auto& r = regs[0];
  EXPECT_EQ(r.client_url(), "127.0.0.1:18088");
  EXPECT_EQ(r.cache_max_files(), 50);
  EXPECT_EQ(r.cache_max_bytes(), 53687091200);
  std::vector<std::string> names;
  for (const auto& f : r.files()) names.push_back(f.filename());
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b.bin", "repo/c"}));
  EXPECT_EQ(r.files(0).size(), 7);  // the store's entry for the name wins over a recalculation
  EXPECT_EQ(r.files(1).size(), 10);
  EXPECT_EQ(tracker_.Calls()[0], "RegisterPeer work-token");
  service.reset();
}

TEST_F(TrackerClientTest, RegistrationListsFilesOfNestedFoldersByTheirPathInTheFolder) {
  // Seeded as repository paths before the peer started: no watcher event
  // announces them, the registration must.
  std::filesystem::create_directories(store_.raw_.WatchFolder + "/generic-local/a/b");
  WriteWatched("generic-local/a/b/c.jar", 4);
  WriteWatched("generic-local/a/d.jar", 6);
  WriteWatched("generic-local/a/e.jar.downloading", 2);  // a download under way
  WriteWatched("top.bin", 3);
  // The state file, kept inside the folder here, is no watched file.
  store_.raw_.StateFilePath = store_.raw_.WatchFolder + "/generic-local/state";
  ASSERT_TRUE(store_.Open()) << store_.last_error_;

  auto service = Make();
  ASSERT_TRUE(service->RegisterOnTracker(kCtx));
  auto regs = tracker_.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  std::vector<std::pair<std::string, std::int64_t>> files;
  for (const auto& f : regs[0].files()) files.emplace_back(f.filename(), f.size());
  EXPECT_EQ(files, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"generic-local/a/b/c.jar", 4}, {"generic-local/a/d.jar", 6}, {"top.bin", 3}}));
  // Known by those names from now on, as the watcher would have named them.
  EXPECT_TRUE(store_.store_->FileStateIfExist(kCtx, "generic-local/a/d.jar"));
  EXPECT_FALSE(store_.store_->FileStateIfExist(kCtx, "generic-local/a/e.jar.downloading"));
  service.reset();
}

TEST_F(TrackerClientTest, WatchFolderNotMadeYetHoldsNothing) {
  std::filesystem::remove_all(store_.raw_.WatchFolder);
  ASSERT_TRUE(store_.store_->RecalculateFileState(kCtx, "repo/c", store_.MakeFile("c", 3)));
  auto service = Make();
  ASSERT_TRUE(service->RegisterOnTracker(kCtx));
  EXPECT_EQ(tracker_.Count("RegisterPeer"), 1u);  // the first attempt
  auto regs = tracker_.Registrations();
  ASSERT_EQ(regs.size(), 1u);
  ASSERT_EQ(regs[0].files_size(), 1);
  EXPECT_EQ(regs[0].files(0).filename(), "repo/c");
  service.reset();

  // Something else where the folder should be is still a failure.
  std::ofstream(store_.raw_.WatchFolder) << "not a folder";
  service = Make();
  auto st = service->RegisterOnTracker(kCtx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("could not access local folder " + store_.raw_.WatchFolder + "/: open ", 0), 0u)
      << st.error().Text();
  EXPECT_EQ(tracker_.Count("RegisterPeer"), 1u);
}

TEST_F(TrackerClientTest, RegistersAgainAfterTheTrackerForgetsThePeer) {
  auto service = Make();
  ASSERT_TRUE(service->RegisterOnTracker(kCtx));
  ASSERT_TRUE(Eventually([&] { return tracker_.Count("PeerAvailable") >= 2; }));
  tracker_.registry->Refresh(kCtx);
  ASSERT_TRUE(Eventually([&] { return tracker_.Registrations().size() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return loggers_.log->Has("Error reporting to tracker, trying to register again"); }));
  // Registered again, the reports succeed.
  const auto before = tracker_.Count("PeerAvailable");
  EXPECT_TRUE(Eventually([&] { return tracker_.Count("PeerAvailable") >= before + 2; }));
  EXPECT_EQ(tracker_.registry->GetPeersCount(true), 1);
}

TEST_F(TrackerClientTest, FailedRegistrationReturnsTheLastErrorAndStillReports) {
  tracker_.refuse_registrations = 3;
  auto service = Make();
  auto st = service->RegisterOnTracker(kCtx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("could not register on tracker localhost:8852: tracker not ready", 0), 0u)
      << st.error().Text();
  EXPECT_EQ(tracker_.Count("RegisterPeer"), 3u);
  // The reporter started anyway; its refused report leads to a registration
  // that the tracker now accepts.
  EXPECT_TRUE(Eventually([&] { return tracker_.Registrations().size() == 1; }));
  EXPECT_TRUE(Eventually([&] { return tracker_.registry->GetPeersCount(true) == 1; }));
}

// A registration's retries end with its caller's context, also while it
// waits for another registration's turn: a download that asks again for a
// tracker that is down learns so within its own time-out, not after a
// hundred retries.
TEST_F(TrackerClientTest, RegistrationEndsWithTheCallersContext) {
  store_.raw_.MaximumNumberOfCallRetries = 100;
  store_.raw_.MaximumErrorDelay = std::chrono::seconds(1);
  tracker_.refuse_registrations = 1'000'000;
  auto service = Make();
  auto bounded = [&] {
    auto [ctx, cancel] = zv::WithTimeout(kCtx, std::chrono::milliseconds(300));
    const auto t0 = std::chrono::steady_clock::now();
    auto st = service->RegisterOnTracker(ctx);
    cancel();
    EXPECT_FALSE(st);
    if (!st) {
      EXPECT_NE(st.error().Text().find("could not register on tracker"), std::string::npos) << st.error().Text();
    }
    return std::chrono::steady_clock::now() - t0;
  };
  EXPECT_LT(bounded(), std::chrono::seconds(10));  // a hundred retries would take 90 s
  // Another registration holds the turn for its whole retry loop.
  std::thread long_one([&] { (void)service->RegisterOnTracker(kCtx); });
  EXPECT_TRUE(Eventually([&] { return tracker_.Count("RegisterPeer") >= 4; }));
  EXPECT_LT(bounded(), std::chrono::seconds(10));
  service->Close(kCtx);  // ends the long one
  long_one.join();
}

TEST_F(TrackerClientTest, CloseReportsUnavailableAfterTheReporterStopped) {
  auto service = Make();
  ASSERT_TRUE(service->RegisterOnTracker(kCtx));
  ASSERT_TRUE(Eventually([&] { return tracker_.Count("PeerAvailable") >= 1; }));
  service->Close(service::testing::FixedKeys().AttachTokenToContext(kCtx));
  service.reset();  // joins every thread: the record is final
  const auto calls = tracker_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "PeerUnavailable work-token");
  EXPECT_EQ(tracker_.registry->GetPeersCount(true), 0);
}

TEST_F(TrackerClientTest, ReportsCarryThePeerUrl) {
  auto service = Make();
  ASSERT_TRUE(service->RegisterOnTracker(kCtx));
  auto token_ctx = service::testing::FixedKeys().AttachTokenToContext(kCtx);
  ASSERT_TRUE(service->ReportFile(token_ctx, std::string(32, 's'), 10, "repo/e", "\x01"));
  ASSERT_TRUE(service->ReportPiece(token_ctx, std::string(32, 's'), "repo/e", 0));
  ASSERT_TRUE(service->DeleteFile(token_ctx, "repo/e"));
  auto reports = tracker_.FileReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].peer_url(), "127.0.0.1:18088");
  EXPECT_EQ(tracker_.Deleted(), std::vector<std::string>{"repo/e"});
}

}  // namespace
}  // namespace zv::p2p::client::peer::tracker
