#include "router/server/gantry/haendler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"

namespace zv::router::server::gantry {
namespace {

TEST(MetricNameTest, PrefixThenFirstSegmentThenUnmapped) {
  auto gen = createNewRelicMetricNameGenerator({"/router/api/v1/system", "/router/api/v1/topology"});
  struct Case {
    std::string path, want;
  } cases[] = {{"/router/api/v1/system/ping", "GET /router/api/v1/system"},
               {"/metadata/api/v1/x", "GET /metadata"},
               {"/ping", "GET UNMAPPED_ENDPOINT"},
               {"", "GET UNMAPPED_ENDPOINT"}};
  for (const auto& c : cases) EXPECT_EQ(gen("GET", c.path), c.want) << c.path;
}

// Every request the engine reports becomes a transaction of the installed
// application, named by the metric names; none is recorded without one.
TEST(NewRelicRequestsTest, RequestsBecomeTransactionsOfTheInstalledAgent) {
  namespace nr = commons::newrelic;
  auto metrics = std::make_shared<commons::log::testing::RecordingLogger>();
  nr::AgentConfig config;
  config.Logger = std::make_shared<commons::log::testing::RecordingLogger>();
  config.ServiceName = "zvgw";
  config.AppName = "zorvik";
  config.LicenseKey = std::string(nr::kLicenseLength, 'k');
  config.AdditionalOptions = {nr::ConfigMetricsLogger(metrics), nr::ConfigHarvestPeriod(std::chrono::hours(1))};
  auto agent = nr::NewAgent(zv::Context::Background(), config);
  ASSERT_TRUE(agent) << agent.error().Text();

  auto requests = std::make_shared<NewRelicRequests>();
  auto observer = requests->Observer();
  auto serve = [&](std::string_view method, std::string_view path, unsigned status) {
    auto end = observer({"api", method, path});
    if (end) end({status, {}});
    return static_cast<bool>(end);
  };
  EXPECT_FALSE(serve("GET", "/before/install", 200));
  requests->Install((*agent)->GetNewRelicApp(), createNewRelicMetricNameGenerator({"/router/api/v1/system"}));
  struct Case {
    std::string method, path;
    unsigned status;
  };
  for (const Case& c : {Case{"GET", "/router/api/v1/system/ping", 200}, Case{"GET", "/router/api/v1/system/ping", 503},
                        Case{"PUT", "/metadata/api/v1/x", 201}, Case{"GET", "/gone", 0}}) {
    EXPECT_TRUE(serve(c.method, c.path, c.status)) << c.path;
  }
  requests->Clear();
  EXPECT_FALSE(serve("GET", "/after/clear", 200));
  ASSERT_TRUE((*agent)->Close());

  EXPECT_THAT(metrics->Lines(),
              ::testing::ElementsAre(
                  ::testing::HasSubstr(R"(name="GET /router/api/v1/system" count=2 errors=1)"),
                  ::testing::HasSubstr(R"(name="GET UNMAPPED_ENDPOINT" count=1 errors=0)"),
                  ::testing::HasSubstr(R"(name="PUT /metadata" count=1 errors=0)"),
                  R"(apm error app="zorvik_zvgw" transaction="GET /router/api/v1/system" status=503 message="HTTP status 503")"))
      << metrics->All();
}

TEST(HealthUrlTest, LocalAndAdvertisedExternal) {
  EXPECT_EQ(*localHealthCheckUrl("localhost:8046"), "http://localhost:8046/router/api/v1/system/ping");
  EXPECT_EQ(*localHealthCheckUrl(":8046"), "http://localhost:8046/router/api/v1/system/ping");
  EXPECT_FALSE(localHealthCheckUrl("a b:1"));

  utils::configmodel::Config cfg;
  cfg.Shared.Node.Ip = "10.0.0.5";
  EXPECT_EQ(externalHealthCheckUrl(cfg, false), "http://10.0.0.5:8082/router/api/v1/system/ping");
  EXPECT_EQ(externalHealthCheckUrl(cfg, true), "https://10.0.0.5:8082/router/api/v1/system/ping");
  // Behind a front end on another port, the node's own TLS setting counts.
  cfg.Shared.Node.Port = 443;
  cfg.Shared.Node.TlsEnabled = true;
  EXPECT_EQ(externalHealthCheckUrl(cfg, false), "https://10.0.0.5:443/router/api/v1/system/ping");
}

TEST(CheckIsRunningErrorTest, TextAndHealthMessage) {
  checkIsRunningError e;
  e.entries.emplace_back("api (localhost:8049)", std::nullopt);
  e.entries.emplace_back("internal (localhost:8046)",
                         zv::Error("entrypoint returned a server error response: 503 Service Unavailable"));
  EXPECT_EQ(e.Error(),
            "Entry points have the following errors:\napi (localhost:8049) : None (OK)\ninternal (localhost:8046) : "
            "entrypoint returned a server error response: 503 Service Unavailable");
  const auto info = e.ToHealthInfo({{"api", "localhost:8049"}, {"internal", "localhost:8046"}});
  EXPECT_EQ(info.State, ::zv::api::access::serviceregistry::UNHEALTHY);
  EXPECT_EQ(info.Message,
            "Routing mechanism unavailable on entrypoints: internal (localhost:8046): entrypoint returned a server "
            "error response: 503 Service Unavailable");
}

}  // namespace
}  // namespace zv::router::server::gantry
