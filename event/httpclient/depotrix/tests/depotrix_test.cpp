// The repository-server client against the stand-in, joined through its one
// port the way a node's router serves it.
#include "event/httpclient/depotrix/depotrix.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "accessclient/service/bootstrap.h"
#include "accessclient/service/process_services.h"
#include "commons/log/testing/recording_logger.h"
#include "event/httpclient/httpclient.h"
#include "event/utils/tracing/tracing.h"
#include "testing/standin/standin.h"

namespace zv::event::httpclient::depotrix {
namespace {

namespace standin = zv::testing::standin;
namespace service = accessclient::service;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr char kJoinKey[] = "00112233445566778899aabbccddeeff";
constexpr char kCreateToken[] = "/com.zorvik.access.v1.token.TokenResource/CreateOrRefreshToken";

class DepotrixClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service::internal::ForgetProcessServices();
    standin::Options opts;
    opts.join_key_hex = kJoinKey;
    auto s = standin::Standin::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    standin_ = std::move(*s);
    api::router::registry::RegisterServiceRequest info;
    info.set_service_id("zvev@inst-1");
    info.set_node_id("node-1");
    auto bootstrap = service::NewAccessClientBootstrapWithTrace(
        standin_->Port(), info, kJoinKey, accessclient::utils::logger::NewBootstrapLogger(nullptr, nullptr),
        accessclient::models::DefaultTraceIdSupplier(), std::nullopt);
    auto client = bootstrap->InitClient(zv::Context::Background(), {service::WithJoinTimeout(30s)});
    ASSERT_TRUE(client) << client.error().Text();
    access_ = *client;
  }

  void TearDown() override {
    if (access_) (void)access_->Close();
    access_.reset();
    if (standin_) standin_->Stop();
    service::internal::ForgetProcessServices();
  }

  std::shared_ptr<DepotrixClient> NewClient(std::chrono::nanoseconds timeout = 20s) {
    return NewDepotrixClient(AccessTokenSource(access_->GetTokenService()), node_, {standin_->Port(), timeout},
                             logger_);
  }

  static zv::Context Traced() {
    return zv::Context::Background().WithValue(utils::tracing::kUberTraceIdKey, std::string("abc:def:0:1"));
  }

  std::size_t TokensCreated() const {
    std::size_t n = 0;
    for (const auto& r : standin_->Requests()) n += r.path == kCreateToken;
    return n;
  }

  std::unique_ptr<standin::Standin> standin_;
  std::shared_ptr<service::AccessClient> access_;
  utils::nodeinfo::HolderPtr node_ = utils::nodeinfo::NewHolder({"zvev", "inst-1"}, "node-1");
  std::shared_ptr<commons::log::testing::RecordingLogger> logger_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
};

TEST_F(DepotrixClientTest, EachRequestCarriesTheServiceHeadersAndOneToken) {
  standin::EventData data;
  data.proxies = json::array({{{"key", "p1"}, {"host", "proxy.example"}, {"port", 3128}, {"username", "u"},
                               {"password", "secret"}, {"platform_default", true}, {"services", {"zvdp", "zvev"}}}});
  data.base_url = "https://platform.example";
  data.domains = json::array({{{"id", "artifacts"}, {"name", "Artifacts"}, {"service", "zvdp"},
                               {"eventTypes", {{{"id", "deployed"}, {"name", "Deployed"}, {"description", "d"},
                                                {"payloadSample", "{\"a\":1}"}}}}}});
  standin_->SetEventData(data);
  auto client = NewClient();
  const auto ctx = Traced();

  auto proxies = client->GetProxies(ctx);
  ASSERT_TRUE(proxies) << proxies.error().Text();
  ASSERT_EQ(proxies->Proxies.size(), 1u);
  EXPECT_EQ(proxies->Proxies[0].Key, "p1");
  EXPECT_EQ(proxies->Proxies[0].Port, 3128);
  EXPECT_EQ(proxies->Proxies[0].Password, "secret");
  EXPECT_TRUE(proxies->Proxies[0].PlatformDefault);
  EXPECT_EQ(proxies->Proxies[0].Services, (std::vector<std::string>{"zvdp", "zvev"}));
  auto base = client->GetBaseUrl(ctx);
  ASSERT_TRUE(base) << base.error().Text();
  EXPECT_EQ(*base, "https://platform.example");
  auto domains = client->GetDomains(ctx);
  ASSERT_TRUE(domains) << domains.error().Text();
  ASSERT_EQ(domains->size(), 1u);
  ASSERT_EQ((*domains)[0].EventTypes.size(), 1u);
  EXPECT_EQ((*domains)[0].EventTypes[0].PayloadSample, "{\"a\":1}");
  auto valid = client->ValidateSubscription(ctx, {"s1", {"artifacts", std::vector<std::string>{"deployed"}, nullptr}});
  ASSERT_TRUE(valid) << valid.error().Text();
  EXPECT_TRUE(valid->Valid);

  const auto calls = standin_->EventCalls();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", "/depotrix/api/system/configuration/platform/proxies"},
      {"GET", "/depotrix/api/system/configuration/platform/baseUrl"},
      {"GET", "/depotrix/api/events/domains"},
      {"POST", "/depotrix/api/events/subscriptions/validate"}};
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].path);
    EXPECT_EQ(calls[i].method, expected[i].first);
    EXPECT_EQ(calls[i].path, expected[i].second);
    EXPECT_EQ(calls[i].service_id, "zvev@inst-1");
    EXPECT_EQ(calls[i].node_id, "node-1");
    EXPECT_TRUE(calls[i].user_agent.starts_with("Zorvik Event/")) << calls[i].user_agent;
    EXPECT_EQ(calls[i].trace, "abc:def:0:1");
    EXPECT_FALSE(calls[i].bearer_id.empty());
    EXPECT_EQ(calls[i].bearer_id, calls[0].bearer_id);
  }
  EXPECT_EQ(calls[3].body,
            "{\"key\":\"s1\",\"event_filter\":{\"domain\":\"artifacts\",\"event_types\":[\"deployed\"],"
            "\"criteria\":null}}\n");
  EXPECT_EQ(TokensCreated(), 1u);
  EXPECT_FALSE(logger_->Has("secret"));
}

TEST_F(DepotrixClientTest, AnswersAndTheirErrors) {
  auto client = NewClient();
  const auto ctx = Traced();
  struct Case {
    std::string name;
    std::string method, path;
    standin::ScriptedAnswer answer;
    std::function<void()> check;
  };
  const Subscription sub{"s1", {"artifacts", std::nullopt, nullptr}};
  const Case cases[] = {
      {"domains 404", "GET", "/api/events/domains", {404, "{\"errors\":[\"\\u001b[31mnope\"]}"},
       [&] {
         auto r = client->GetDomains(ctx);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Text(), "failed to fetch domains from Depotrix (returned 404)");
         ASSERT_NE(r.error().As<HttpStatusError>(), nullptr);
         EXPECT_EQ(r.error().As<HttpStatusError>()->StatusCode, 404);
         auto lines = logger_->Matching("Fetch domains from Depotrix returned: 404");
         ASSERT_EQ(lines.size(), 1u);
         EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << "control characters reach the log";
       }},
      {"domains nested too deeply", "GET", "/api/events/domains",
       {200, std::string(100, '[') + std::string(100, ']')},
       [&] {
         auto r = client->GetDomains(ctx);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Text(), "the answer nests too deeply");
       }},
      {"base URL {}", "GET", "/api/system/configuration/platform/baseUrl", {200, "{}"},
       [&] {
         auto r = client->GetBaseUrl(ctx);
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_EQ(*r, "");
       }},
      {"proxies 502", "GET", "/api/system/configuration/platform/proxies", {502, "bad gateway"},
       [&] {
         auto r = client->GetProxies(ctx);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Text(), "failure to get the list of proxies from Depotrix (returned 502)");
       }},
      {"validation refused with two texts", "POST", "/api/events/subscriptions/validate",
       {400, "{\"errors\":[\"unknown domain\",\"unknown event type\"]}"},
       [&] {
         auto r = client->ValidateSubscription(ctx, sub);
         ASSERT_TRUE(r) << r.error().Text();
         EXPECT_FALSE(r->Valid);
         ASSERT_TRUE(r->Refusal);
         EXPECT_EQ(r->Refusal->Errors, (std::vector<std::string>{"unknown domain", "unknown event type"}));
       }},
      {"validation 400 without JSON", "POST", "/api/events/subscriptions/validate", {400, "<html>", "text/html"},
       [&] {
         auto r = client->ValidateSubscription(ctx, sub);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().As<HttpStatusError>(), nullptr);
       }},
      {"validation 500", "POST", "/api/events/subscriptions/validate", {500, "{}"},
       [&] {
         auto r = client->ValidateSubscription(ctx, sub);
         ASSERT_FALSE(r);
         ASSERT_NE(r.error().As<HttpStatusError>(), nullptr);
         EXPECT_EQ(r.error().As<HttpStatusError>()->StatusCode, 500);
         EXPECT_EQ(r.error().Text(), "failed to validate the subscription on Depotrix (returned 500)");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Script(c.method, c.path, c.answer);
    c.check();
  }
}

TEST_F(DepotrixClientTest, RequestsStartedTogetherShareOneToken) {
  auto client = NewClient();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ok += client->GetBaseUrl(Traced()).has_value(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(TokensCreated(), 1u);
}

TEST_F(DepotrixClientTest, ARevokedTokenIsRenewed) {
  auto client = NewClient();
  ASSERT_TRUE(client->GetBaseUrl(Traced()));
  const auto first = standin_->EventCalls().back().bearer_id;
  standin_->RevokeToken(first);
  ASSERT_TRUE(client->GetBaseUrl(Traced()));
  const auto second = standin_->EventCalls().back().bearer_id;
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(TokensCreated(), 2u);
  EXPECT_TRUE(logger_->Has("Current token is rejected"));
}

TEST_F(DepotrixClientTest, ARefusedTokenCreationSendsNothing) {
  auto client = NewClient();
  standin_->ScriptGrpc(kCreateToken, {grpc::StatusCode::PERMISSION_DENIED, "no"});
  auto r = client->GetProxies(Traced());
  ASSERT_FALSE(r);
  EXPECT_TRUE(standin_->EventCalls().empty());
}

TEST_F(DepotrixClientTest, ASilentServerTimesOut) {
  auto client = NewClient(300ms);
  ASSERT_TRUE(client->GetBaseUrl(Traced()));  // the token is made outside the time-out under test
  standin_->Script("GET", "/api/events/domains", {0, "", "application/json", 30s});
  const auto start = std::chrono::steady_clock::now();
  auto r = client->GetDomains(Traced());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded)) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace zv::event::httpclient::depotrix
