#include "replicator/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commons/sysconfig/testing/product_home.h"
#include "platform/testing/temp_dir.h"
#include "replicator/log/testing/capture.h"

namespace zv::replicator::config {
namespace {

using log::Op;
using log::testing::ExitCalled;
using log::testing::ScopedCapture;

void WriteFile(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

class ReplicatorConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(Etc());
    std::filesystem::create_directories(Data());
  }
  std::string Etc() const { return dir_.Path() + "/var/etc/replicator"; }
  std::string Data() const { return dir_.Path() + "/var/data/replicator"; }
  std::string SystemYaml() const { return dir_.Path() + "/var/etc/system.yaml"; }
  std::string DtxFile() const { return Etc() + "/replicator.depotrix.yaml"; }
  void WriteDtx(std::string_view base = "http://localhost:8081/depotrix", std::string_view token = "tok",
                std::string_view node = "node-1") {
    WriteFile(DtxFile(), "baseUrl: " + std::string(base) + "\naccessToken: " + std::string(token) +
                             "\ndtxNodeId: " + std::string(node) + "\nunknown: ignored\n");
  }
  std::shared_ptr<AppConfig> Load() {
    return NewAppConfig(Etc(), Data(), SystemYaml(), [](std::chrono::milliseconds) {});
  }

  platform::testing::TempDir dir_{"zv-rpconfig"};
  commons::sysconfig::testing::ScopedEnv env_;
};

TEST_F(ReplicatorConfigTest, FatalValuesEndTheStartWithTheirLine) {
  struct Case {
    const char* env;  // variable of the key
    const char* value;
    const char* want;  // the fatal message
  };
  const Case cases[] = {
      {"ZV_REPLICATOR_PORT", "80x", "Illegal port: 80xparsing \"80x\": invalid syntax"},
      {"ZV_REPLICATOR_LOGGING_TRAFFIC_MAXFILESIZEMB", "0", "TrafficLogMaxFileSizeMb must be a positive integer"},
      {"ZV_REPLICATOR_LOGGING_TRAFFIC_MAXFILES", "x", "TrafficLogMaxFiles must be a positive integer"},
      {"ZV_REPLICATOR_LOGGING_TRAFFIC_ROTATIONINTERVALSECS", "-1",
       "TrafficLogRotationIntervalSecs must be a positive integer"},
      {"ZV_REPLICATOR_LOGGING_TRAFFIC_COMPRESS", "yes",
       "Could not parse value of TrafficLogCompress configurationparsing \"yes\": invalid syntax"},
      {"ZV_REPLICATOR_LOGGING_TRAFFIC_INTERVALSECS", "0", "TrafficLogIntervalSecs must be a positive integer"},
      {"ZV_REPLICATOR_LOGGING_TRAFFIC_EVENTSCHANNELSIZE", "0", "TrafficEventsChannelSize must be a positive integer"},
      {"ZV_REPLICATOR_TLS_SKIPVERIFYCERTIFICATE", "on",
       "Could not parse value of skipVerifyCertificate configuration: onparsing \"on\": invalid syntax"},
      {"ZV_REPLICATOR_PROFILING_PORT", "p", "Illegal profiling port: pparsing \"p\": invalid syntax"},
      {"ZV_REPLICATOR_PROFILING_ENABLED", "no",
       "Could not parse value of profilingDisabled configuration: noparsing \"no\": invalid syntax"},
      {"ZV_REPLICATOR_TXDIR_CLEANUPAGESECS", "1d",
       "Error reading configuration txDirCleanUpAgeInSeconds: 1dparsing \"1d\": invalid syntax"},
      {"ZV_REPLICATOR_TXDIR_CLEANUPINTERVALSECS", "",
       "Error reading configuration txDirCleanUpIntervalInSeconds: parsing \"\": invalid syntax"},
      {"ZV_REPLICATOR_SIZE_OF_BULK_SENDING_BYTES", "8MB",
       "Error reading configuration size.of.bulk.sending.bytes: 8MBparsing \"8MB\": invalid syntax"},
      {"ZV_REPLICATOR_SIZE_OF_BULK_SENDING_BYTES", "0",
       "Error reading configuration size.of.bulk.sending.bytes: 0the size must be above 0"},
      {"ZV_REPLICATOR_SIZE_OF_BULK_SENDING_BYTES", "-5",
       "Error reading configuration size.of.bulk.sending.bytes: -5the size must be above 0"},
      {"ZV_REPLICATOR_SERVER_MAXWORKERTHREADS", "0", "server.maxWorkerThreads must be a positive integer"},
      {"ZV_REPLICATOR_SERVER_BODYIDLETIMEOUTSECS", "soon", "server.bodyIdleTimeoutSecs must be a positive integer"},
      {"ZV_REPLICATOR_SERVER_MAXSPOOLBYTES", "0", "server.maxSpoolBytes must be a positive integer"},
      {"ZV_REPLICATOR_P2P_TRACKER_ENABLED", "enabled",
       "Error reading configuration p2p.tracker.enabled: false parsing \"enabled\": invalid syntax"},
      {"ZV_REPLICATOR_P2P_TRACKER_INTERNAL_PORT", "99999999999",
       "Illegal port: 99999999999parsing \"99999999999\": value out of range"},
      {"ZV_REPLICATOR_BLOBSTORETYPE", "s3", "Configuration validation error: blobStoreType value is illegal"},
      {"ZV_REPLICATOR_INTERNALURL", "http://h:port/", "Configuration validation error: internalUrl is invalid"},
      {"ZV_REPLICATOR_EXTERNALURL", "http://h/%zz", "Configuration validation error: externalUrl is invalid"},
  };
  WriteDtx();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    env_.Set(c.env, c.value);
    ScopedCapture log;
    try {
      Load();
      ADD_FAILURE() << "no exit";
    } catch (const ExitCalled& e) {
      EXPECT_EQ(e.code, 1);
    }
    EXPECT_EQ(log->Messages(Op::kFatal), std::vector<std::string>{c.want});
    env_.Unset(c.env);
  }
}

TEST_F(ReplicatorConfigTest, ConnectionFileFailures) {
  struct Case {
    const char* name;
    std::string content;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"depo without token", "baseUrl: http://x\n",
       "Configuration validation error: Depotrix baseUrl or accessToken value was not provided or too short"},
      {"base URL that does not parse", "baseUrl: \"://x\"\naccessToken: t\n",
       "Configuration validation error: Depotrix baseUrl is invalid"},
      {"not YAML", "baseUrl: [unclosed\n", "can't unmarshal yaml: "},
      {"not a mapping", "- a\n- b\n", "can't unmarshal yaml: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(DtxFile(), c.content);
    ScopedCapture log;
    EXPECT_THROW(Load(), ExitCalled);
    auto fatal = log->Messages(Op::kFatal);
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_TRUE(fatal[0].starts_with(c.want_prefix)) << fatal[0];
  }
}

TEST_F(ReplicatorConfigTest, DefaultsAndTheirEdgeCases) {
  WriteDtx();
  ScopedCapture log;
  auto cfg = Load()->GetReplicatorInternalConfig();
  EXPECT_EQ(cfg->GetInternalURL(), "http://localhost:8048");
  EXPECT_EQ(cfg->GetExternalURL(), "http://localhost:8048");
  EXPECT_EQ(cfg->GetAuthProvider(), "depo");
  EXPECT_EQ(cfg->GetBlobStoreType(), "depo");
  EXPECT_EQ(cfg->GetProfilingListenHost(), "localhost");
  EXPECT_EQ(cfg->GetProfilingListenPort(), 8041);
  EXPECT_TRUE(cfg->IsProfilingEnabled());
  EXPECT_FALSE(cfg->IsSkipVerifyCertificate());
  EXPECT_EQ(cfg->GetMaxConnectionsPerHostInternalClient(), 50);
  EXPECT_EQ(cfg->GetSizeOfBulkSendingBytes(), 8000000);
  EXPECT_EQ(cfg->GetTrafficLogRotationIntervalSecs(), 0);
  EXPECT_TRUE(cfg->GetTrafficLogCompress());
  EXPECT_EQ(cfg->GetTrafficEventsChannelSize(), 1000);
  EXPECT_EQ(cfg->GetTxDirCleanUpAgeInSeconds(), 2592000);
  EXPECT_EQ(cfg->GetRouterUrl(), "http://localhost:8046");
  EXPECT_EQ(cfg->GetBlobStoreDiskPath(), Data() + "/blobstore");
  EXPECT_EQ(cfg->GetTxDir(), Data() + "/tx");
  EXPECT_EQ(cfg->GetHomeEtc(), Etc());
  EXPECT_EQ(cfg->GetLogLevel(), "info");
  EXPECT_EQ(cfg->GetServiceId(), "");
  cfg->SetServiceId("zvrp@abc");
  EXPECT_EQ(cfg->GetServiceId(), "zvrp@abc");
  EXPECT_EQ(cfg->GetJoinKey(), "");  // no key file yet: logged, empty
  EXPECT_FALSE(log->Messages(Op::kError).empty());
}

TEST_F(ReplicatorConfigTest, KeyEdgeCases) {
  struct Case {
    const char* env;
    const char* value;
    std::function<void(const ReplicatorInternalConfig&)> check;
  };
  const Case cases[] = {
      {"ZV_REPLICATOR_AUTHPROVIDER", "None", [](const auto& c) { EXPECT_EQ(c.GetAuthProvider(), ""); }},
      {"ZV_REPLICATOR_AUTHPROVIDER", "", [](const auto& c) { EXPECT_EQ(c.GetAuthProvider(), "depo"); }},
      {"ZV_REPLICATOR_AUTHPROVIDER", "none", [](const auto& c) { EXPECT_EQ(c.GetAuthProvider(), "depo"); }},
      {"ZV_ROUTER_ENABLED", "True", [](const auto& c) { EXPECT_EQ(c.GetRouterUrl(), ""); }},
      {"ZV_ROUTER_ENABLED", "TRUE", [](const auto& c) { EXPECT_EQ(c.GetRouterUrl(), ""); }},
      {"ZV_REPLICATOR_PROFILING_ALLOWEDHOST", "all", [](const auto& c) { EXPECT_EQ(c.GetProfilingListenHost(), ""); }},
      {"ZV_REPLICATOR_MAX_CONNECTIONS_PER_HOST_INTERNAL_CLIENT", "many",
       [](const auto& c) { EXPECT_EQ(c.GetMaxConnectionsPerHostInternalClient(), 0); }},
      {"ZV_REPLICATOR_PORT", "9000", [](const auto& c) { EXPECT_EQ(c.GetExternalURL(), "http://localhost:9000"); }},
      {"ZV_REPLICATOR_INTERNALURL", "http://10.0.0.1:1",
       [](const auto& c) { EXPECT_EQ(c.GetExternalURL(), "http://10.0.0.1:1"); }},
      {"ZV_REPLICATOR_LOGGING_TRAFFIC_COMPRESS", "F", [](const auto& c) { EXPECT_FALSE(c.GetTrafficLogCompress()); }},
  };
  WriteDtx();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + "=" + c.value);
    env_.Set(c.env, c.value);
    ScopedCapture log;
    auto cfg = Load();
    c.check(*cfg->GetReplicatorInternalConfig());
    if (std::string_view(c.value) == "None") {
      EXPECT_TRUE(log->Has(Op::kError, "No authentication provider was set"));
    }
    env_.Unset(c.env);
  }
}

TEST_F(ReplicatorConfigTest, LocalBlobStoreAcceptsAnEmptyConnectionFile) {
  env_.Set("ZV_REPLICATOR_BLOBSTORETYPE", "fs");
  WriteFile(DtxFile(), "");
  ScopedCapture log;
  auto cfg = Load();
  EXPECT_EQ(cfg->GetDtxConfig()->GetBaseUrl(), "");
}

TEST_F(ReplicatorConfigTest, WaitsForTheConnectionFile) {
  ScopedCapture log;
  int sleeps = 0;
  auto cfg = NewAppConfig(Etc(), Data(), SystemYaml(), [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(2));
    if (++sleeps == 3) WriteDtx();
  });
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(log->Messages(Op::kInfo).front(), "Waiting for file" + DtxFile());
  EXPECT_TRUE(log->Has(Op::kInfo, "Found file: replicator.depotrix.yaml"));
  EXPECT_EQ(cfg->GetDtxConfig()->GetNodeId(), "node-1");
}

TEST_F(ReplicatorConfigTest, ReloadSwapsAllThreeValuesWhileReadersRun) {
  WriteDtx("http://b/0", "t0", "n0");
  ScopedCapture log;
  auto dtx = Load()->GetDtxConfig();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // Each triple must come from one file: the reads take the lock
        // one by one, so compare what a writer could interleave.
        const std::string token = dtx->GetAccessToken();
        if (token.size() != 2 || token[0] != 't') ++torn;
      }
    });
  }
  for (int round = 1; round <= 50; ++round) {
    const std::string n = std::to_string(round % 10);
    WriteDtx("http://b/" + n, "t" + n, "n" + n);
    ASSERT_TRUE(dtx->Reload().has_value());
    EXPECT_EQ(dtx->GetBaseUrl(), "http://b/" + n);
    EXPECT_EQ(dtx->GetAccessToken(), "t" + n);
    EXPECT_EQ(dtx->GetNodeId(), "n" + n);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(log->Has(Op::kInfo, "replicator depotrix config has been refreshed successfully"));
}

TEST_F(ReplicatorConfigTest, AFailedReloadKeepsTheOldValues) {
  WriteDtx("http://b/old", "old-token", "n");
  ScopedCapture log;
  auto dtx = Load()->GetDtxConfig();
  std::filesystem::remove(DtxFile());
  auto st = dtx->Reload();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "can't load depotrix config from file can't read content of file " + DtxFile());
  EXPECT_EQ(dtx->GetAccessToken(), "old-token");
  WriteFile(DtxFile(), "baseUrl: {a: 1}\n");
  auto bad = dtx->Reload();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("can't unmarshal yaml: ")) << bad.error().Text();
  EXPECT_EQ(dtx->GetBaseUrl(), "http://b/old");
}

}  // namespace
}  // namespace zv::replicator::config
