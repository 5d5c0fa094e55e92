// Reading the peer's settings: defaults, derived URLs, the twin rule of
// durations, the strict second reading, and the own addresses.
#include <gtest/gtest.h>

#include "commons/home/home.h"
#include "commons/log/testing/recording_logger.h"
#include "commons/sysconfig/testing/product_home.h"
#include "p2p/client/global/config/config.h"

namespace zv::p2p::client::config {
namespace {

using namespace std::chrono_literals;
using commons::sysconfig::testing::TempProductHome;

class ParseTest : public ::testing::Test {
 protected:
  zv::Result<std::shared_ptr<ClientConfig>> Read(const std::string& peer_yaml) {
    TempProductHome::Write(home_.ConfigFile(), "p2p:\n  peer:\n" + peer_yaml);
    auto home = commons::home::Create("peer");
    EXPECT_TRUE(home) << home.error().Text();
    return Parse(zv::Context::Background(), *home, log_);
  }
  std::shared_ptr<ClientConfig> MustRead(const std::string& peer_yaml) {
    auto c = Read(peer_yaml);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  TempProductHome home_;
  commons::log::testing::RecordingLogger log_;
};

TEST_F(ParseTest, EmptyMappingGivesTheDefaults) {
  auto c = MustRead("    {}\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetTrackerUrl(), "localhost:8852");
  EXPECT_EQ(c->GetTrackerInitialConnectionUrl(), "localhost:8850");
  EXPECT_EQ(c->GetDepotrixUrl(), "http://localhost:8081/depotrix");
  EXPECT_EQ(c->GetAccessUrl(), "http://localhost:8082/access");
  EXPECT_EQ(c->GetGrpcPort(), 8088);
  EXPECT_EQ(c->GetHttpPort(), 8089);
  EXPECT_EQ(c->GetMaximumPeersToServe(), 40);
  EXPECT_EQ(c->GetMaximumCallTimeout(), 30s);
  EXPECT_EQ(c->GetReportAvailabilityInterval(), 5s);
  EXPECT_EQ(c->GetMaximumErrorDelay(), 5s);
  EXPECT_EQ(c->GetTrackerOutageTimeout(), 30s);
  EXPECT_EQ(c->GetWatchFolderScanInterval(), 400ms);
  EXPECT_EQ(c->GetDeleteFileWait(), 5s);
  EXPECT_EQ(c->GetMaximumFilesToKeep(), 50);
  EXPECT_EQ(c->GetMaximumMBToKeep(), 51200);
  EXPECT_EQ(c->GetMaximumNumberOfCallRetries(), 100);
  EXPECT_EQ(c->GetSubpieceSize(), 524288);
  EXPECT_EQ(c->GetStreamShuffleWindowSize(), 80);
  EXPECT_EQ(c->GetDefaultDockerRepositoryKey(), "docker-local");
  EXPECT_EQ(c->GetLogLevel(), "info");
  EXPECT_EQ(c->GetWatchFolder(), home_.VarDir() + "/data/peer/watch");
  EXPECT_EQ(c->GetStateFilePath(), home_.VarDir() + "/data/peer/state");
  EXPECT_EQ(c->GetCertificatesFolderPath(), home_.SecurityDir() + "/certificates");
  EXPECT_TRUE(c->GetRewrite().empty());
}

TEST(ReplacePortTest, DerivedUrls) {
  struct Case {
    std::string tracker, initial, depotrix;
  } cases[] = {
      {"tracker-host:9000", "tracker-host:8850", "http://tracker-host:8081/depotrix"},
      {"tracker-host:9000/p2p", "tracker-host:8850/p2p", "http://tracker-host:8081/p2p/depotrix"},
      {"tracker-host", "tracker-host", "http://tracker-host/depotrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tracker);
    ActualClientConfig raw;
    raw.TrackerUrl = c.tracker;
    auto cfg = NewClientConfig(raw, nullptr);
    EXPECT_EQ(cfg->GetTrackerInitialConnectionUrl(), c.initial);
    EXPECT_EQ(cfg->GetDepotrixUrl(), c.depotrix);
  }
}

TEST_F(ParseTest, DurationsTwinsAndDerivedCounts) {
  struct Case {
    std::string yaml;
    std::chrono::nanoseconds timeout;
    std::int64_t peers_to_serve;
  } cases[] = {
      {"    maximumCallTimeout: 45s\n    maximumCallTimeoutSecs: 10\n", 45s, 40},
      {"    maximumCallTimeout: 0s\n    maximumCallTimeoutSecs: 10\n", 10s, 40},
      {"    maximumCallTimeout: -5s\n", 30s, 40},
      {"    numberOfDownloadFromPeerWorkers: 10\n", 30s, 80},
      {"    numberOfDownloadFromPeerWorkers: 10\n    maximumPeersToServe: 7\n", 30s, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = MustRead(c.yaml);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->GetMaximumCallTimeout(), c.timeout);
    EXPECT_EQ(cfg->GetMaximumPeersToServe(), c.peers_to_serve);
  }
}

TEST_F(ParseTest, StrictReadingRefusesWhatTheHolderWouldAccept) {
  const char* refused[] = {
      "    maximumCallTimeout: 45\n",
      "    port: \"8088\"\n",
      "    http: \"true\"\n",
      "    serviceLog:\n      maxSizeInMb: \"5\"\n",
  };
  for (const char* yaml : refused) {
    SCOPED_TRACE(yaml);
    auto c = Read(yaml);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text().rfind("Error parsing system yaml with standard lib ", 0), 0u) << c.error().Text();
  }
}

TEST_F(ParseTest, RewriteRulesComeFromTheFile) {
  auto c = MustRead(
      "    rewrite:\n      - from: /v2/a\n        to: /v2/b\n      - from: x\n        to: y\n    http: true\n");
  ASSERT_TRUE(c);
  auto rules = c->GetRewrite();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].From, "/v2/a");
  EXPECT_EQ(rules[1].To, "y");
  EXPECT_TRUE(c->GetHttp());
}

TEST_F(ParseTest, EnvironmentOverridesReachTheHolder) {
  commons::sysconfig::testing::ScopedEnv env;
  env.Set("ZV_P2P_PEER_PORT", "9999");
  auto c = MustRead("    port: 8088\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetGrpcPort(), 9999);
}

TEST(ExtractIpTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"10.0.0.1:5000", "10.0.0.1"}, {"10.0.0.1", "10.0.0.1"}, {"[::1]:80", "[::1]"}, {"::1", "::1"},
               {"host:", "host:"}, {"fe80::1:2", "fe80::1:2"}};
  for (const auto& c : cases) EXPECT_EQ(ExtractIp(c.in), c.out) << c.in;
}

TEST(UpdateDefaultIpsTest, AsksTheTrackerOnlyForWhatIsMissing) {
  struct Case {
    std::string grpc, http, tracker_answer;
    std::vector<std::string> interfaces;
    int calls;
    std::string want_grpc, want_http;
  } cases[] = {
      {"", "", "10.1.2.3:4444", {}, 2, "10.1.2.3:8088", "10.1.2.3:8089"},
      {"127.0.0.1:7000", "", "10.1.2.3", {}, 1, "127.0.0.1:7000", "10.1.2.3:8089"},
      {"", "", "127.0.0.1:4444", {"127.0.0.1", "<nil>", "192.168.7.7"}, 2, "192.168.7.7:8088", "192.168.7.7:8089"},
      {"", "", "localhost", {"127.0.0.1", "10.9.9.9"}, 2, "10.9.9.9:8088", "10.9.9.9:8089"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tracker_answer + " " + c.grpc);
    ActualClientConfig raw;
    raw.SelfGrpcAddress = c.grpc;
    raw.SelfHttpAddress = c.http;
    auto cfg = NewClientConfig(raw, nullptr);
    int calls = 0;
    commons::log::testing::RecordingLogger log;
    auto st = UpdateDefaultIps(
        zv::Context::Background(), log, *cfg,
        [&](const zv::Context&) -> zv::Result<std::string> {
          ++calls;
          return c.tracker_answer;
        },
        [&]() -> zv::Result<std::vector<std::string>> { return c.interfaces; });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(cfg->GetSelfGrpcAddress(), c.want_grpc);
    EXPECT_EQ(cfg->GetSelfHttpAddress(), c.want_http);
  }
}

TEST(UpdateDefaultIpsTest, Failures) {
  commons::log::testing::RecordingLogger log;
  auto cfg = NewClientConfig({}, nullptr);
  auto st = UpdateDefaultIps(
      zv::Context::Background(), log, *cfg,
      [](const zv::Context&) -> zv::Result<std::string> { return zv::Fail(zv::Error("unreachable")); },
      [] { return zv::Result<std::vector<std::string>>{}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Couldn't resolve self ip from tracker or user config unreachable");
  st = UpdateDefaultIps(
      zv::Context::Background(), log, *cfg, [](const zv::Context&) -> zv::Result<std::string> { return "::1"; },
      [] { return zv::Result<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"}); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Couldn't resolve ip address");
}

}  // namespace
}  // namespace zv::p2p::client::config
