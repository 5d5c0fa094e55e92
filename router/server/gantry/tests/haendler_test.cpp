#include "router/server/gantry/haendler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST(HealthUrlTest, LocalAndAdvertisedExternal) {
  EXPECT_EQ(*localHealthCheckUrl("localhost:8046"), "http://localhost:8046/router/api/v1/system/ping");
  EXPECT_EQ(*localHealthCheckUrl(":8046"), "http://localhost:8046/router/api/v1/system/ping");
  EXPECT_FALSE(localHealthCheckUrl("a b:1"));

  config::model::Config cfg;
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
