#include "router/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/sync.h"
#include "platform/testing/temp_dir.h"

namespace zv::router::config {
namespace {

using platform::testing::Eventually;

using Values = std::map<std::string, std::string, std::less<>>;

Lookup FromMap(Values values) {
  return [values](std::string_view key) -> std::optional<std::string> {
    if (auto it = values.find(key); it != values.end()) return it->second;
    return std::nullopt;
  };
}

TEST(Resolution, ServiceRegistryUrl) {
  struct Case {
    Values file;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {{{"router.topology.local.requiredServiceTypes", "zvau,zvmt"}}, "http://localhost:8040/access"},
      {{{"router.topology.local.requiredServiceTypes", "zvau"}, {"access.http.port", "9000"}},
       "http://localhost:9000/access"},
      // The blank belongs to the element: no local access service.
      {{{"router.topology.local.requiredServiceTypes", "zvmt, zvau"}, {"shared.zorvikUrl", "https://z.io"}},
       "https://z.io/access"},
      {{{"shared.zorvikUrl", "https://z.io/"}}, "https://z.io/access"},
      {{{"shared.zorvikUrl", "https://z.io//"}}, "https://z.io//access"},
      {{{"router.topology.local.requiredServiceTypes", "zv-access"}}, std::nullopt},
      // A set value is taken as it stands.
      {{{"router.serviceRegistry.url", "http://a:1"}, {"shared.zorvikUrl", "https://z.io"}}, "http://a:1"},
  };
  for (const auto& c : cases) {
    auto lookup = NewResolver(FromMap(c.file), DefaultValues("10.0.0.5"));
    EXPECT_EQ(lookup("router.serviceRegistry.url"), c.url);
  }
}

TEST(Resolution, EnvironmentThenSourceThenSharedThenDefaults) {
  ::setenv("ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT", "9082", 1);
  auto lookup = NewResolver(FromMap({{"router.entrypoints.externalPort", "7000"},
                                     {"router.entrypoints.internalPort", "7001"},
                                     {"shared.entrypoints.grpcPort", "7002"}}),
                            DefaultValues("10.0.0.5"));
  auto config = UnmarshalConfig(lookup);
  ::unsetenv("ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Router.Entrypoints.ExternalPort, 9082);
  EXPECT_EQ(config->Router.Entrypoints.InternalPort, 7001);
  EXPECT_EQ(config->Router.Entrypoints.GrpcPort, 7002);
  EXPECT_EQ(config->Router.Entrypoints.GantryApiPort, 8049);
  EXPECT_EQ(config->Shared.Node.Ip, "10.0.0.5");
  EXPECT_EQ(config->Router.Logging.Application.FilePath, "router-service.log");
  EXPECT_EQ(config->Router.Logging.Request.Rotation.MaxSizeMb, 100);
  EXPECT_EQ(config->Router.Lifecycle.Shutdown.InternalJobsGraceTimeout, std::chrono::seconds(7));
}

TEST(Unmarshal, ConvertsOrNamesTheKey) {
  auto ok = UnmarshalConfig(FromMap({{"router.proxy.ignoredHosts", "a,b"},
                                     {"router.topology.local.healthCheck.interval", "500ms"},
                                     {"router.logging.request.verbose", "TRUE"}}));
  ASSERT_TRUE(ok);
  EXPECT_THAT(ok->Router.Proxy.IgnoredHosts, testing::ElementsAre("a", "b"));
  EXPECT_EQ(ok->Router.Topology.Local.HealthCheck.Interval, std::chrono::milliseconds(500));
  EXPECT_TRUE(ok->Router.Logging.Request.Verbose);
  for (const auto& [key, value] : Values{{"router.logging.request.verbose", "maybe"},
                                         {"router.entrypoints.grpcPort", "80a"},
                                         {"router.serviceRegistry.requestTimeout", "5"}}) {
    auto bad = UnmarshalConfig(FromMap({{key, value}}));
    ASSERT_FALSE(bad) << key;
    EXPECT_THAT(bad.error().Text(), testing::HasSubstr(key));
  }
}

TEST(Validate, FirstFailureInOrder) {
  Config c;
  auto st = Validate(c);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), testing::StartsWith("Public IP is missing."));
  EXPECT_THAT(st.error().Text(), testing::EndsWith("ZV_SHARED_NODE_IP"));
  c.Shared.Node.Ip = "10.0.0.5";
  EXPECT_EQ(Validate(c).error().Text(),
            "Node ID is missing. Please configure the node ID explicitly, e.g. using the environment variable: "
            "ZV_SHARED_NODE_ID");
  c.Shared.Node.Id = "node1";
  EXPECT_THAT(Validate(c).error().Text(), testing::EndsWith("ZV_SHARED_ZORVIKURL"));
  c.Router.ServiceRegistry.Url = "http://a/access";
  EXPECT_TRUE(Validate(c));
}

TEST(Validate, EntrypointPortsInRangeAndDistinct) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // "" for valid
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"highest port", [](Config& c) { c.Router.Entrypoints.ExternalPort = 65535; }, ""},
      {"external above range", [](Config& c) { c.Router.Entrypoints.ExternalPort = 70000; },
       "Invalid port 70000 for router.entrypoints.externalPort (ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT)"},
      {"grpc zero", [](Config& c) { c.Router.Entrypoints.GrpcPort = 0; }, "router.entrypoints.grpcPort"},
      {"api negative", [](Config& c) { c.Router.Entrypoints.GantryApiPort = -1; }, "router.entrypoints.gantryApiPort"},
      {"internal equals external", [](Config& c) { c.Router.Entrypoints.InternalPort = c.Router.Entrypoints.ExternalPort; },
       "router.entrypoints.externalPort and router.entrypoints.internalPort are both 8082"},
      {"grpc equals api", [](Config& c) { c.Router.Entrypoints.GrpcPort = c.Router.Entrypoints.GantryApiPort; },
       "router.entrypoints.gantryApiPort and router.entrypoints.grpcPort are both 8049"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Shared.Node.Ip = "10.0.0.5";
    cfg.Shared.Node.Id = "node1";
    cfg.Router.ServiceRegistry.Url = "http://a/access";
    c.change(cfg);
    auto st = Validate(cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().Text(), testing::HasSubstr(c.want)) << c.name;
    }
  }
}

TEST(DerivedValues, AdvertisedPortAndTls) {
  Config c;
  EXPECT_EQ(c.ResolveExternalPort(), 8082);
  EXPECT_FALSE(c.ResolveAdvertisedTlsEnabled(false));
  EXPECT_TRUE(c.ResolveAdvertisedTlsEnabled(true));
  c.Shared.Node.Port = 443;
  c.Shared.Node.TlsEnabled = true;
  EXPECT_EQ(c.ResolveExternalPort(), 443);
  EXPECT_TRUE(c.ResolveAdvertisedTlsEnabled(false));
}

TEST(ProxyEnvironment, SetsOnlyNonEmptyAndAddsLocalhost) {
  struct Case {
    std::vector<std::string> hosts;
    std::string no_proxy;
  };
  const Case cases[] = {{{"example.com"}, "example.com,localhost"}, {{"a", "localhost"}, "a,localhost"},
                        {{}, "inherited"}};
  for (const auto& c : cases) {
    ::setenv("NO_PROXY", "inherited", 1);
    ::unsetenv("HTTP_PROXY");
    UpdateEnvironmentProxyKeys(zv::Context::Background(), "", "http://p:3128", c.hosts);
    EXPECT_EQ(std::string(std::getenv("NO_PROXY")), c.no_proxy);
    EXPECT_EQ(std::getenv("HTTP_PROXY"), nullptr);
    EXPECT_STREQ(std::getenv("HTTPS_PROXY"), "http://p:3128");
  }
  ::unsetenv("NO_PROXY");
  ::unsetenv("HTTPS_PROXY");
}

TEST(EffectiveConfig, MasksProxyCredentials) {
  EXPECT_EQ(MaskUrlCredentials("http://user:secret@proxy:3128/x"), "http://*****@proxy:3128/x");
  EXPECT_EQ(MaskUrlCredentials("http://proxy:3128"), "http://proxy:3128");
  EXPECT_EQ(MaskUrlCredentials(""), "");
  Config c;
  c.Router.Proxy.HttpsUrl = "https://u:p@proxy";
  const std::string text = PrintableEffectiveConfig(c);
  EXPECT_THAT(text, testing::HasSubstr("router.proxy.httpsUrl: https://*****@proxy\n"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("u:p")));
}

TEST(Holder, UpdateReplacesRecordAndRunsEveryListener) {
  Values file{{"shared.node.ip", "1.2.3.4"}, {"shared.node.id", "n"}, {"shared.zorvikUrl", "http://z"}};
  auto values = std::make_shared<Values>(file);
  Lookup source = [values](std::string_view k) -> std::optional<std::string> {
    if (auto it = values->find(k); it != values->end()) return it->second;
    return std::nullopt;
  };
  auto lookup = NewResolver(source, DefaultValues(""));
  Holder holder(*UnmarshalConfig(lookup), lookup, zv::Context::Background());
  std::vector<std::string> calls;
  holder.AddUpdateListener({"failing", [&](const zv::Context&, Config) {
                              calls.push_back("failing");
                              return zv::Fail(zv::Error("boom"));
                            }});
  holder.AddUpdateListener({"second", [&](const zv::Context&, Config c) {
                              calls.push_back("second:" + c.Router.Logging.Application.Level);
                              return zv::Ok();
                            }});
  (*values)["router.logging.application.level"] = "debug";
  ASSERT_TRUE(holder.OnSourceChanged());
  EXPECT_EQ(holder.Get().Router.Logging.Application.Level, "debug");
  EXPECT_THAT(calls, testing::ElementsAre("failing", "second:debug"));

  // A value that does not convert keeps the record and calls nobody.
  (*values)["router.logging.request.verbose"] = "sometimes";
  (*values)["router.logging.application.level"] = "trace";
  EXPECT_FALSE(holder.OnSourceChanged());
  EXPECT_EQ(holder.Get().Router.Logging.Application.Level, "debug");
  EXPECT_EQ(calls.size(), 2u);
}

// A system.yaml in a temporary folder, the node's address set through the
// environment (the sandbox may have no route to detect one).
class FileLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/system.yaml";
    ::setenv("ZV_SHARED_NODE_IP", "10.0.0.5", 1);
  }
  void TearDown() override {
    ::unsetenv("ZV_SHARED_NODE_IP");
  }
  // Replaces the file whole, with a modification time that differs from the
  // last one: a watcher never sees it half written.
  void Write(const std::string& text) {
    const std::string next = path_ + ".next";
    std::ofstream(next, std::ios::trunc) << text;
    static int tick = 0;
    std::filesystem::last_write_time(next,
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++tick));
    std::filesystem::rename(next, path_);
  }
  zv::platform::testing::TempDir tmp_{"router-config"};
  const std::string dir_ = tmp_.Path();
  std::string path_;
};

TEST_F(FileLayer, MissingFileGivesDefaultsAndTheNodeIdMessage) {
  auto holder = LoadHolder(zv::Context::Background(), path_);
  ASSERT_FALSE(holder);
  EXPECT_THAT(holder.error().Text(), testing::StartsWith("Node ID is missing."));
  EXPECT_THAT(holder.error().Text(), testing::EndsWith("ZV_SHARED_NODE_ID"));
}

TEST_F(FileLayer, FileValuesAndComputedRegistryUrl) {
  Write("shared:\n  node:\n    id: node-1\nrouter:\n  topology:\n    local:\n      requiredServiceTypes: [zvau, zvmt]\n"
        "  entrypoints:\n    externalPort: 9082\naccess:\n  http:\n    port: 9000\n");
  auto holder = LoadHolder(zv::Context::Background(), path_);
  ASSERT_TRUE(holder) << holder.error().Text();
  const Config c = (*holder)->Get();
  EXPECT_EQ(c.Shared.Node.Id, "node-1");
  EXPECT_EQ(c.Shared.Node.Ip, "10.0.0.5");
  EXPECT_EQ(c.Router.Entrypoints.ExternalPort, 9082);
  EXPECT_EQ(c.Router.ServiceRegistry.Url, "http://localhost:9000/access");
  EXPECT_EQ(c.Router.Logging.Application.Format, "zvtext");
  ASSERT_NE((*holder)->SystemConfig(), nullptr);
}

TEST_F(FileLayer, OnlyWatchedKeysChangeWhileRunning) {
  const std::string base = "shared:\n  node:\n    id: node-1\n  zorvikUrl: http://z\n";
  Write(base + "router:\n  logging:\n    application:\n      level: info\n");
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  auto holder = LoadHolder(ctx, path_, std::chrono::milliseconds(20));
  ASSERT_TRUE(holder) << holder.error().Text();
  std::atomic<int> updates{0};
  (*holder)->AddUpdateListener({"count", [&](const zv::Context&, Config) {
                                  ++updates;
                                  return zv::Ok();
                                }});
  Write(base + "router:\n  logging:\n    application:\n      level: debug\n  entrypoints:\n    externalPort: 1\n");
  EXPECT_TRUE(Eventually([&] { return (*holder)->Get().Router.Logging.Application.Level == "debug"; }));
  EXPECT_EQ((*holder)->Get().Router.Entrypoints.ExternalPort, 8082);
  EXPECT_TRUE(Eventually([&] { return updates.load() == 1; }));

  // A watched value that does not convert leaves the record in force.
  Write(base + "router:\n  logging:\n    application:\n      level: trace\n    request:\n      verbose: maybe\n");
  EXPECT_TRUE(Eventually([&] {
    auto raw = (*holder)->SystemConfig()->GetRawString("router.logging.request.verbose");
    return raw && *raw == "maybe";
  }));
  EXPECT_EQ((*holder)->Get().Router.Logging.Application.Level, "debug");
  EXPECT_EQ(updates.load(), 1);
  cancel();
  // Letting the holder go joins the watcher, which may still be handling the
  // last change: before the counter its listener writes goes.
  holder->reset();
}

TEST_F(FileLayer, EffectiveConfigMasksUrlCredentials) {
  Write("shared:\n  node:\n    id: n\n  zorvikUrl: http://z\nrouter:\n  proxy:\n    httpsUrl: http://user:pw@proxy:3128\n");
  auto holder = LoadHolder(zv::Context::Background(), path_);
  ASSERT_TRUE(holder) << holder.error().Text();
  const std::string text = (*holder)->SystemConfig()->PrintableEffectiveConfig();
  EXPECT_THAT(text, testing::HasSubstr("router.proxy.httpsUrl"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("user:pw")));
}

}  // namespace
}  // namespace zv::router::config
