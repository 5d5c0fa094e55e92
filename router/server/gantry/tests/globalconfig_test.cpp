#include "router/server/gantry/globalconfig.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace zv::router::server::gantry {
namespace {

namespace fs = std::filesystem;

class GlobalConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
    auto home = utils::home::TryCreate();
    ASSERT_TRUE(home);
    sources_.Home = *home;
  }
  void TearDown() override {
    ::unsetenv("ZV_PRODUCT_HOME");
    ::unsetenv("ZV_ROUTER_DEV_MAKE_INTERNAL_PORTS_PUBLIC");
  }
  void UserFile(std::string_view text) { std::ofstream(sources_.Home->GantryConfigFile()) << text; }
  GlobalConfig Create() {
    auto c = CreateGlobalConfiguration(zv::Context::Background(), sources_);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : GlobalConfig{};
  }

  platform::testing::TempDir tmp_{"router-gantry"};
  const std::string dir_ = tmp_.Path();
  GlobalConfigSources sources_;
};

TEST_F(GlobalConfigTest, DefaultsGiveThreeEntryPointsAndTheRoutesProvider) {
  std::ofstream(fs::path(sources_.Home->TrustedCertsDir()) / "a.crt") << "x";
  std::ofstream(fs::path(sources_.Home->TrustedCertsDir()) / "b.CRT") << "x";
  fs::create_directories(fs::path(sources_.Home->TrustedCertsDir()) / "d.crt");
  const auto c = Create();
  ASSERT_EQ(c.entryPoints.size(), 3u);
  EXPECT_EQ(c.entryPoints.at("internal").address, "localhost:8046");
  EXPECT_EQ(c.entryPoints.at("api").address, "localhost:8049");
  EXPECT_EQ(c.entryPoints.at("external").address, ":8082");
  EXPECT_FALSE(c.entryPoints.at("external").tls);
  EXPECT_EQ(c.lifeCycle.graceTimeOut, std::chrono::seconds(10));
  EXPECT_EQ(c.respondingTimeouts.readHeaderTimeout, std::chrono::seconds(60));
  ASSERT_TRUE(c.file);
  EXPECT_EQ(c.file->directory, sources_.Home->RoutesDir());
  EXPECT_TRUE(c.file->watch);
  EXPECT_THAT(c.rootCAs, testing::ElementsAre((fs::path(sources_.Home->TrustedCertsDir()) / "a.crt").string()));
  EXPECT_FALSE(c.checkNewVersion);
  EXPECT_TRUE(c.defaultEntryPoints.empty());
  ASSERT_TRUE(c.accessLog);
  EXPECT_EQ(c.accessLog->format, "json");
  EXPECT_EQ(c.accessLog->fields.defaultMode, "drop");
  EXPECT_TRUE(c.accessLog->fields.KeepField("RequestPath"));
  EXPECT_FALSE(c.accessLog->fields.KeepField("ClientHost"));
  ASSERT_TRUE(c.tracing && c.tracing->jaeger);
  EXPECT_EQ(c.tracing->jaeger->samplingType, "const");  // default layer survives the enforced one
  EXPECT_EQ(c.tracing->jaeger->traceContextHeaderName, "uber-trace-id");
}

TEST_F(GlobalConfigTest, UserFileCannotTouchEntryPointsButKeepsOtherSettings) {
  UserFile(R"(
[entryPoints.extra]
address = ":9999"
[entryPoints.external]
address = ":1"
[respondingTimeouts]
readTimeout = "42s"
readHeaderTimeout = "1h"
)");
  sources_.Config.Router.Entrypoints.ClientHeaderTimeout = std::chrono::seconds(5);
  const auto c = Create();
  EXPECT_EQ(c.entryPoints.size(), 3u);
  EXPECT_EQ(c.entryPoints.at("external").address, ":8082");
  EXPECT_EQ(c.respondingTimeouts.readTimeout, std::chrono::seconds(42));
  // The head's time is the router's setting.
  EXPECT_EQ(c.respondingTimeouts.readHeaderTimeout, std::chrono::seconds(5));
}

TEST_F(GlobalConfigTest, UserFileIsATemplate) {
  sources_.Config.Router.Entrypoints.ExternalPort = 9100;
  UserFile("maxIdleConnsPerHost = {{ .Config.Router.Entrypoints.ExternalPort }}\n");
  EXPECT_EQ(Create().maxIdleConnsPerHost, 9100);
}

TEST_F(GlobalConfigTest, BrokenUserFileFailsTheCreation) {
  for (const std::string text : {"maxIdleConnsPerHost = = 1\n", "x = {{ .Nope }}\n", "{{ if }}\n"}) {
    UserFile(text);
    EXPECT_FALSE(CreateGlobalConfiguration(zv::Context::Background(), sources_)) << text;
  }
}

TEST_F(GlobalConfigTest, TlsAndPublicInternalPorts) {
  struct Case {
    std::string access;
    std::string want;
  } cases[] = {{"TLS-1.2", "VersionTLS12"}, {"TLS-1.3", "VersionTLS13"}, {"TLS-1.4", ""}, {"", ""}};
  sources_.TlsEnabled = true;
  for (const auto& c : cases) {
    sources_.AccessTlsMinimalVersion = c.access;
    const auto cfg = Create();
    ASSERT_TRUE(cfg.entryPoints.at("external").tls) << c.access;
    EXPECT_EQ(cfg.entryPoints.at("external").tls->minVersion, c.want) << c.access;
    EXPECT_EQ(cfg.entryPoints.at("external").tls->certificates.at(0).certFile, sources_.Home->ServerCertFile());
  }
  for (const auto& [value, host] : std::vector<std::pair<std::string, std::string>>{
           {"true", ":8046"}, {"TRUE", "localhost:8046"}, {"1", "localhost:8046"}}) {
    ::setenv("ZV_ROUTER_DEV_MAKE_INTERNAL_PORTS_PUBLIC", value.c_str(), 1);
    EXPECT_EQ(Create().entryPoints.at("internal").address, host) << value;
  }
}

TEST_F(GlobalConfigTest, VerboseRequestLogSelectsMoreFieldsAndHeaders) {
  sources_.Config.Router.Logging.Request.Verbose = true;
  auto c = Create();
  EXPECT_EQ(c.accessLog->fields.defaultMode, "keep");
  EXPECT_TRUE(c.accessLog->fields.KeepField("RequestProtocol"));
  EXPECT_FALSE(c.accessLog->fields.KeepField("BackendAddr"));
  EXPECT_EQ(c.accessLog->fields.HeaderMode("X-Zorvik-Route-To"), "keep");
  // Every creation starts afresh.
  sources_.Config.Router.Logging.Request.Verbose = false;
  c = Create();
  EXPECT_EQ(c.accessLog->fields.defaultMode, "drop");
  EXPECT_EQ(c.accessLog->fields.HeaderMode("X-Zorvik-Route-To"), "drop");
}

}  // namespace
}  // namespace zv::router::server::gantry
