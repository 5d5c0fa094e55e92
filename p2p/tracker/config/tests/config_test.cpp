// Reading the tracker's settings from system.yaml: defaults, overrides, the
// twin rule of durations and the values the replicator hands over.
#include <gtest/gtest.h>

#include <fstream>

#include "commons/sysconfig/testing/product_home.h"
#include "p2p/tracker/config/config.h"
#include "platform/testing/temp_dir.h"

namespace zv::p2p::tracker::config {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

std::map<std::string, commons::sysconfig::Value> HandedOver() {
  return {{kTrackerServiceIdKey, "zvrp@inst1"},
          {kNodeIdKey, "node-a"},
          {kRouterUrlKey, "http://localhost:8046"},
          {kInternalPortKey, "8861"}};
}

class ParseTest : public ::testing::Test {
 protected:
  std::shared_ptr<TrackerConfig> Read(const std::string& tracker_yaml) {
    const std::string path = dir_.Path() + "/system.yaml";
    std::ofstream(path) << "replicator:\n  p2p:\n    tracker:\n" << tracker_yaml;
    auto cfg = Parse(zv::Context::Background(), HandedOver(), path);
    EXPECT_TRUE(cfg) << cfg.error().Text();
    return cfg ? *cfg : nullptr;
  }
  platform::testing::TempDir dir_{"tracker-config"};
};

TEST_F(ParseTest, EmptySectionGivesEveryDefaultAndTheHandedOverValues) {
  auto c = Read("      {}\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetPort(), 8852);
  EXPECT_EQ(c->GetInsecurePort(), 8850);
  EXPECT_EQ(c->GetInternalPort(), 8861);
  EXPECT_EQ(c->GetSelfAddress(), "localhost:8852");
  EXPECT_FALSE(c->GetForceInsecureServer());
  EXPECT_EQ(c->GetMinimumPeerUnavailableLeeway(), 30s);
  EXPECT_EQ(c->GetUploadRateLimit(), 0);
  EXPECT_EQ(c->GetSubpieceSize(), 524288);
  EXPECT_EQ(c->GetMaximumPeersToServe(), 60);
  EXPECT_EQ(c->GetFileInfoCacheSize(), 100);
  EXPECT_EQ(c->GetContentCacheSize(), 500);
  EXPECT_EQ(c->GetMaximumPeersPerFile(), 20);
  EXPECT_EQ(c->GetDepotrixUrl(), "http://localhost:8081/depotrix");
  EXPECT_EQ(c->GetAccessUrl(), "http://localhost:8040/access");
  EXPECT_EQ(c->GetHttpClientMaxConnections(), 50);
  EXPECT_EQ(c->GetJoinKey(), "");
  EXPECT_EQ(c->GetTrackerServiceId(), "zvrp@inst1");
  EXPECT_EQ(c->GetGenericErrorRetryPeriod(), 30s);
  EXPECT_EQ(c->GetRateLimitSleepRangeDuration(), 10s);
  EXPECT_EQ(c->GetRateLimitSleepMinimum(), 5ms);
  EXPECT_EQ(c->GetRateLimitSleepMaximum(), 100ms);
  EXPECT_EQ(c->GetMinimalSeedersToExcludeTracker(), 2);
  EXPECT_EQ(c->GetMaximumRegistryBytesPerPeer(), 32 << 20);
  EXPECT_EQ(c->GetMaximumRegistryBytes(), 512 << 20);
  EXPECT_EQ(c->GetNodeId(), "node-a");
  EXPECT_EQ(c->GetRouterUrl(), "http://localhost:8046");
  EXPECT_EQ(c->GetLogLevel(), "info");
  EXPECT_EQ(c->GetReportTrackerAvailablePeriod(), 5s);
  EXPECT_EQ(c->GetRefreshPeerTokenPeriod(), 45min);
  EXPECT_EQ(c->GetCallHomeCronExpression(), "");
  EXPECT_EQ(c->GetCallHomeMetricsCollectionPeriod(), 30min);
  EXPECT_EQ(c->GetCallHomeUrl(), "http://localhost:8046/depotrix/api/system/usage");
}

TEST_F(ParseTest, OverridesAndTwins) {
  struct Case {
    std::string yaml;
    std::function<void(const TrackerConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"      port: 9000\n", [](const TrackerConfig& c) { EXPECT_EQ(c.GetSelfAddress(), "localhost:9000"); }},
      {"      port: 9000\n      selfAddress: tracker.example:1\n",
       [](const TrackerConfig& c) { EXPECT_EQ(c.GetSelfAddress(), "tracker.example:1"); }},
      {"      internalPort: 7001\n", [](const TrackerConfig& c) { EXPECT_EQ(c.GetInternalPort(), 7001); }},
      {"      rateLimitSleepMinimumMillis: 7\n",
       [](const TrackerConfig& c) { EXPECT_EQ(c.GetRateLimitSleepMinimum(), 7ms); }},
      {"      rateLimitSleepMinimumMillis: 7\n      rateLimitSleepMinimum: 2ms\n",
       [](const TrackerConfig& c) { EXPECT_EQ(c.GetRateLimitSleepMinimum(), 2ms); }},
      {"      minimumPeerUnavailableLeewaySecs: 99\n      minimumPeerUnavailableLeeway: 10s\n",
       [](const TrackerConfig& c) { EXPECT_EQ(c.GetMinimumPeerUnavailableLeeway(), 10s); }},
      // A duration of zero or below leaves the twin in force.
      {"      minimumPeerUnavailableLeewaySecs: 99\n      minimumPeerUnavailableLeeway: -1s\n",
       [](const TrackerConfig& c) { EXPECT_EQ(c.GetMinimumPeerUnavailableLeeway(), 99s); }},
      // A plain number is nanoseconds, and a positive duration wins.
      {"      reportTrackerAvailablePeriod: 5\n",
       [](const TrackerConfig& c) { EXPECT_EQ(c.GetReportTrackerAvailablePeriod(), 5ns); }},
      {"      reportTrackerAvailablePeriodSecs: 1\n",
       [](const TrackerConfig& c) { EXPECT_EQ(c.GetReportTrackerAvailablePeriod(), 1s); }},
      {"      refreshPeerTokenPeriodMinutes: 2\n",
       [](const TrackerConfig& c) { EXPECT_EQ(c.GetRefreshPeerTokenPeriod(), 2min); }},
      // The registry's bounds; one that is not positive keeps its default.
      {"      maximumRegistryBytesPerPeer: 1048576\n      maximumRegistryBytes: -1\n",
       [](const TrackerConfig& c) {
         EXPECT_EQ(c.GetMaximumRegistryBytesPerPeer(), 1 << 20);
         EXPECT_EQ(c.GetMaximumRegistryBytes(), 512 << 20);
       }},
      {"      MAXIMUMPEERSPERFILE: 7\n      CallHomeCronExpression: \"0 0 * ? *\"\n",
       [](const TrackerConfig& c) {
         EXPECT_EQ(c.GetMaximumPeersPerFile(), 7);
         EXPECT_EQ(c.GetCallHomeCronExpression(), "0 0 * ? *");
       }},
      // Loose conversions: numbers as text, booleans as text.
      {"      port: \"9100\"\n      forceInsecureServer: \"true\"\n",
       [](const TrackerConfig& c) {
         EXPECT_EQ(c.GetPort(), 9100);
         EXPECT_TRUE(c.GetForceInsecureServer());
       }},
      {"      nodeId: own-node\n      routerUrl: \"\"\n      callHomeUrl: \"\"\n",
       [](const TrackerConfig& c) {
         EXPECT_EQ(c.GetNodeId(), "own-node");
         EXPECT_EQ(c.GetCallHomeUrl(), "/depotrix/api/system/usage");
       }},
      {"      serviceLog:\n        logFileName: own.log\n        maxSizeInMb: 3\n        consoleOut: true\n",
       [](const TrackerConfig& c) {
         EXPECT_EQ(c.Raw().ServiceLog.LogFileName, "own.log");
         EXPECT_EQ(c.Raw().ServiceLog.MaxSizeInMb, 3);
         EXPECT_TRUE(c.Raw().ServiceLog.ConsoleOut);
       }},
      {"      unknownKey: 1\n", [](const TrackerConfig& c) { EXPECT_EQ(c.GetPort(), 8852); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.yaml);
    auto c = Read(tc.yaml);
    ASSERT_TRUE(c);
    tc.check(*c);
  }
}

TEST_F(ParseTest, SharedNodeIdBeatsTheHandedOverOne) {
  const std::string path = dir_.Path() + "/system.yaml";
  std::ofstream(path) << "shared:\n  p2p:\n    tracker:\n      nodeId: shared-node\n";
  auto c = Parse(zv::Context::Background(), HandedOver(), path);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->GetNodeId(), "shared-node");
}

TEST_F(ParseTest, EnvironmentBeatsTheFile) {
  commons::sysconfig::testing::ScopedEnv env;
  env.Set("ZV_REPLICATOR_P2P_TRACKER_PORT", "9300");
  auto c = Read("      port: 9000\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetPort(), 9300);
}

TEST_F(ParseTest, NoFileGivesTheDefaults) {
  auto c = Parse(zv::Context::Background(), HandedOver(), dir_.Path() + "/absent.yaml");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->GetPort(), 8852);
  EXPECT_EQ((*c)->GetInternalPort(), 8861);
  EXPECT_EQ((*c)->GetTrackerServiceId(), "zvrp@inst1");
}

TEST_F(ParseTest, UnconvertibleValuesAndBrokenFilesFail) {
  const std::string path = dir_.Path() + "/system.yaml";
  for (const std::string text : {
           "replicator:\n  p2p:\n    tracker:\n      rateLimitSleepMinimum: \"30\"\n",
           "replicator:\n  p2p:\n    tracker:\n      port: many\n",
           "replicator: [unclosed\n",
       }) {
    SCOPED_TRACE(text);
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_FALSE(Parse(zv::Context::Background(), HandedOver(), path));
  }
}

}  // namespace
}  // namespace zv::p2p::tracker::config
