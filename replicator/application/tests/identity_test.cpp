// Service id, registration with the repository server and the router
// registration record, against a scripted repository server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/log/logger.h"
#include "platform/io/io.h"
#include "replicator/application/application.h"
#include "replicator/application/tests/fixture.h"
#include "replicator/log/testing/capture.h"
#include "replicator/services/http_client.h"

namespace zv::replicator::application {
namespace {

using testing::Answer;
using testing::ScriptedServer;
using testing::Site;

struct Recorder {
  std::vector<long long> seconds;
  utils::Sleeper Sleeper() {
    return [this](std::chrono::milliseconds d) {
      seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
  }
};

services::HttpClient Client() { return services::HttpClient(services::TransportOptions{}); }

TEST(RetryDelayTest, GrowsByTwoSecondsUpToAMinute) {
  const std::pair<int, long long> cases[] = {{0, 0}, {1, 2}, {2, 4}, {5, 10}, {29, 58}, {30, 60}, {31, 60}, {1000, 60}};
  for (auto [attempt, want] : cases) EXPECT_EQ(RetryDelay(attempt).count(), want) << attempt;
}

TEST(JoinBaseUrlTest, JoinsOrRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:8081/depotrix", "http://h:8081/depotrix/api/x"},
      {"http://h:8081/depotrix/", "http://h:8081/depotrix/api/x"},
      {"https://h", "https://h/api/x"},
      {"ftp://h", ""},
      {"http://", ""},
      {"h:8081/depotrix", ""},
  };
  for (const auto& [base, want] : cases) {
    auto got = JoinBaseUrl(base, "api/x");
    EXPECT_EQ(got ? *got : "", want) << base;
  }
}

TEST(ServiceIdTest, AsksAgainWithBackOffUntilAnIdIsAccepted) {
  log::testing::ScopedCapture capture;
  ScriptedServer dtx({{503, "down"},
                      {200, "<html>" + std::string(150, 'x') + "</html>"},
                      {200, "noatsign"},
                      {200, " zvdp@abc123\n"}});
  Site site(dtx.Url() + "/depotrix");
  Recorder sleeps;
  auto id = FetchServiceId(Client(), *site.cfg->GetDtxConfig(), sleeps.Sleeper(), zv::Context::Background());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "zvrp@abc123");
  EXPECT_EQ(sleeps.seconds, (std::vector<long long>{0, 2, 4}));
  auto seen = dtx.Requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "GET");
    EXPECT_EQ(s.target, "/depotrix/api/system/service_id");
    EXPECT_EQ(s.authorization, "Bearer t0ken");
  }
}

TEST(ServiceIdTest, ASecondAtSignStaysAndTheTokenServiceRefusesIt) {
  log::testing::ScopedCapture capture;
  ScriptedServer dtx({{200, "zvdp@x@y"}});
  Site site(dtx.Url());
  auto id = FetchServiceId(Client(), *site.cfg->GetDtxConfig(), Recorder().Sleeper(), zv::Context::Background());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "zvrp@x@y");
  auto internal = site.cfg->GetReplicatorInternalConfig();
  internal->SetServiceId(*id);
  EXPECT_THROW(GetTokenService(*internal, nullptr), commons::log::Panic);
}

TEST(ServiceIdTest, EndsWhenStopped) {
  log::testing::ScopedCapture capture;
  ScriptedServer dtx({{503, ""}});
  Site site(dtx.Url());
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  EXPECT_FALSE(FetchServiceId(Client(), *site.cfg->GetDtxConfig(), Recorder().Sleeper(), ctx));
}

TEST(ProxyTest, UrlFromTheAnswer) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"externalUrl":"x"})", ""},
      {R"({"defaultProxy":{"host":"p","port":0}})", ""},
      {R"({"defaultProxy":{"host":"","port":3128}})", ""},
      {R"({"defaultProxy":{"host":"p","port":3128}})", "http://p:3128"},
      {R"({"defaultProxy":{"host":"p","port":3128,"username":"u"}})", "http://p:3128"},
      {R"({"defaultProxy":{"host":"p","port":3128,"username":"u","password":"p@ss"}})", "http://u:p%40ss@p:3128"},
      // User information as RFC 3986 writes it: a space is %20 (a "+"
      // would reach the proxy as a "+"), the separators and "%" escaped.
      {R"({"defaultProxy":{"host":"p","port":3128,"username":"a b","password":"x y"}})", "http://a%20b:x%20y@p:3128"},
      {R"({"defaultProxy":{"host":"p","port":3128,"username":"u+v","password":"1+1"}})", "http://u+v:1+1@p:3128"},
      {R"({"defaultProxy":{"host":"p","port":3128,"username":"u@corp","password":"@"}})", "http://u%40corp:%40@p:3128"},
      {R"({"defaultProxy":{"host":"p","port":3128,"username":"dom:u","password":"a:b"}})", "http://dom%3Au:a%3Ab@p:3128"},
      {R"({"defaultProxy":{"host":"p","port":3128,"username":"100%","password":"%41"}})", "http://100%25:%2541@p:3128"},
  };
  for (const auto& c : cases) {
    auto p = ParseRegistrationResponse(c.body);
    ASSERT_TRUE(p) << c.body;
    EXPECT_EQ(ProxyUrl(*p), c.want) << c.body;
  }
  for (const char* bad : {"{", "[]", R"({"defaultProxy":{"port":"x"}})", R"({"defaultProxy":7})"}) {
    EXPECT_FALSE(ParseRegistrationResponse(bad)) << bad;
  }
}

// The whole registration: refusals retried with back-off (a 401 reloads the
// connection file and does not end the process), then the external client
// made through the proxy the answer names.
TEST(RegisterReplicatorTest, RetriesRefusalsAndUsesTheAnsweredProxy) {
  log::testing::ScopedCapture capture;
  ScriptedServer proxy({{200, "via proxy"}});
  const std::string proxy_port = proxy.Url().substr(proxy.Url().rfind(':') + 1);
  ScriptedServer dtx({{503, ""},
                      {401, ""},
                      {403, ""},
                      {500, "broken"},
                      {200, R"({"externalUrl":"e","serviceId":"s","defaultProxy":{"host":"127.0.0.1","port":)" +
                                proxy_port + "}}"}});
  Site site(dtx.Url() + "/depotrix");
  site.WriteConnection(dtx.Url() + "/depotrix", "n3w");  // read at the reload after the 401
  Recorder sleeps;
  ASSERT_TRUE(RegisterReplicator(*site.cfg, Client(), kVersion, sleeps.Sleeper(), zv::Context::Background()));
  EXPECT_EQ(sleeps.seconds, (std::vector<long long>{0, 2, 4, 6}));

  auto seen = dtx.Requests();
  ASSERT_EQ(seen.size(), 5u);
  const std::string want_auth[] = {"Bearer t0ken", "Bearer t0ken", "Bearer n3w", "Bearer n3w", "Bearer n3w"};
  auto internal = site.cfg->GetReplicatorInternalConfig();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/depotrix/api/replicator/register");
    EXPECT_EQ(seen[i].authorization, want_auth[i]) << i;
  }
  EXPECT_EQ(seen[0].body, R"({"internalBaseUrl":")" + internal->GetInternalURL() + R"(","externalBaseUrl":")" +
                              internal->GetExternalURL() + R"(","version":"2.8.8"})");
  for (const auto& e : (*capture).Entries()) EXPECT_EQ(e.message.find("t0ken"), std::string::npos) << e.message;

  auto external = services::ExternalClient();
  ASSERT_TRUE(external);
  auto resp = (*external)->DoRequest("GET", "http://replica.invalid/api/v1/ping", nullptr, {}, 0);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  auto body = zv::platform::io::ReadAll(*resp->body, 1024);
  EXPECT_EQ(body ? *body : "", "via proxy");
  auto via = proxy.Requests();
  ASSERT_EQ(via.size(), 1u);
  EXPECT_EQ(via[0].target, "http://replica.invalid/api/v1/ping");
}

TEST(RegisterReplicatorTest, EndsWhenStopped) {
  log::testing::ScopedCapture capture;
  ScriptedServer dtx({{401, ""}});
  Site site(dtx.Url());
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  int calls = 0;
  auto sleeper = [&](std::chrono::milliseconds) {
    if (++calls == 3) cancel();
  };
  EXPECT_FALSE(RegisterReplicator(*site.cfg, Client(), kVersion, sleeper, ctx));
  EXPECT_EQ(dtx.Requests().size(), 3u);
}

TEST(RouterRegistrationTest, FillsBothEndpointsAndTheHealthCheck) {
  log::testing::ScopedCapture capture;
  Site site("http://127.0.0.1:1", "t", "replicator:\n  port: 8120\n  p2p:\n    tracker:\n      internal:\n        port: 8122\n");
  auto internal = site.cfg->GetReplicatorInternalConfig();
  internal->SetServiceId("zvrp@abc");
  auto req = NewRouterRegistration(*internal, "node-1");
  EXPECT_EQ(req.service_id(), "zvrp@abc");
  EXPECT_EQ(req.node_id(), "node-1");
  ASSERT_EQ(req.endpoints_size(), 2);
  EXPECT_EQ(req.endpoints(0).port(), 8120);
  EXPECT_EQ(req.endpoints(0).protocol(), api::router::registry::HTTP1);
  ASSERT_EQ(req.endpoints(0).paths_size(), 1);
  EXPECT_EQ(req.endpoints(0).paths(0).match(), "/replicator/(.*)");
  EXPECT_EQ(req.endpoints(0).paths(0).replace(), "/$1");
  EXPECT_EQ(req.endpoints(1).port(), 8122);
  EXPECT_EQ(req.endpoints(1).protocol(), api::router::registry::HTTP2);
  EXPECT_EQ(req.endpoints(1).paths(0).match(), "com.zorvik.p2p.*");
  EXPECT_EQ(req.endpoints(1).paths(0).replace(), "");
  EXPECT_EQ(req.health_check_endpoint().port(), 8120);
  EXPECT_EQ(req.health_check_endpoint().path(), "/api/v1/ping");
}

}  // namespace
}  // namespace zv::replicator::application
