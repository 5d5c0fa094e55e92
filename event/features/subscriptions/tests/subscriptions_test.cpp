// The subscriptions routes as the REST server mounts them, over the real
// store, repository-server client and domain cache, all on the stand-in,
// and the real webhook handler sending tests to a local receiver.
#include "event/features/subscriptions/subscriptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "accessclient/service/bootstrap.h"
#include "accessclient/service/process_services.h"
#include "commons/log/testing/recording_logger.h"
#include "event/auth/testing/fake_facade.h"
#include "event/features/handlers/webhook/webhook.h"
#include "event/features/subscriptions/testing/receiver.h"
#include "event/httpclient/depotrix/testing/fake_client.h"
#include "event/utils/tracing/tracing.h"
#include "platform/http/testing/recorder.h"
#include "platform/testing/sync.h"
#include "testing/standin/standin.h"

namespace zv::event::features::subscriptions {
namespace {

namespace http = platform::http;
namespace standin = zv::testing::standin;
namespace service_ns = accessclient::service;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Receiver;

constexpr char kJoinKey[] = "00112233445566778899aabbccddeeff";
constexpr char kSecret[] = "hunter2-very-secret";

struct Answer {
  int status = 0;
  std::string body;
};

class FixedConfig final : public handlers::webhook::ConfigProvider {
 public:
  config::WebhookConfig webhookConfig() const override {
    config::WebhookConfig c;
    c.Timeout = 5s;
    c.RetryCount = 1;
    c.RetryWait = 10ms;
    return c;
  }
};

json Body(const std::string& key, const std::string& url, bool enabled = true, std::string secret = kSecret) {
  json b = {{"key", key},
            {"enabled", enabled},
            {"event_filter", {{"domain", "artifacts"}, {"event_types", {"deployed"}}}},
            {"handlers", json::array({{{"handler_type", "webhook"}, {"url", url}, {"secret", std::move(secret)}}})}};
  if (key.empty()) b.erase("key");
  return b;
}

class SubscriptionsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ns::internal::ForgetProcessServices();
    standin::Options opts;
    opts.join_key_hex = kJoinKey;
    auto s = standin::Standin::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    standin_ = std::move(*s);
    standin::EventData data;
    data.domains = json::array({{{"id", "artifacts"},
                                 {"name", "Artifacts"},
                                 {"service", "zvdp"},
                                 {"eventTypes",
                                  {{{"id", "deployed"}, {"name", "Deployed"}, {"payloadSample", "{\"path\":\"a/b\"}"}},
                                   {{"id", "deleted"}, {"name", "Deleted"}, {"payloadSample", "{\"path\":\"a/c\"}"}}}}}});
    data.refusals["refused"] = {"domain is not allowed", "types are not allowed"};
    standin_->SetEventData(data);

    api::router::registry::RegisterServiceRequest info;
    info.set_service_id("zvev@inst-1");
    info.set_node_id("node-1");
    auto bootstrap = service_ns::NewAccessClientBootstrapWithTrace(
        standin_->Port(), info, kJoinKey, accessclient::utils::logger::NewBootstrapLogger(nullptr, nullptr),
        accessclient::models::DefaultTraceIdSupplier(), std::nullopt);
    auto client = bootstrap->InitClient(zv::Context::Background(), {service_ns::WithJoinTimeout(30s)});
    ASSERT_TRUE(client) << client.error().Text();
    access_ = *client;

    auto key = commons::crypto::NewSecretKey("0123456789abcdef");
    store_ = storage::NewAccessDatastore(logger_, access_->NewPlatformConfigService(),
                                         [key]() -> Result<commons::crypto::SecretKeyPtr> { return key; });
    auto node = utils::nodeinfo::NewHolder({"zvev", "inst-1"}, "node-1");
    auto depotrix = httpclient::depotrix::NewDepotrixClient(
        httpclient::depotrix::AccessTokenSource(access_->GetTokenService()), node, {standin_->Port(), 20s}, logger_);
    domains_ = cache::domain::NewDomainCache(owned_.Get(), {depotrix, logger_, 1h, 10ms, nullptr});
    ASSERT_TRUE(platform::testing::Eventually([&] { return domains_->GetDomains().has_value(); }));
    factory_ = handlers::webhook::NewHandlerFactory(std::make_shared<FixedConfig>(), node, nullptr, nullptr, logger_);

    auto validator = utils::jsonschema::NewJsonValidator(logger_);
    ASSERT_TRUE(validator);
    auto auth = std::make_shared<auth::AuthenticationService>(std::make_shared<auth::testing::FakeFacade>(), 60s, logger_);
    Dependencies deps{store_, depotrix,
                      [f = factory_](const storage::SubscriptionKey& k, const storage::WebhookHandler& h) {
                        return f->CreateHandler(k, h);
                      },
                      domains_, logger_};
    auto v1 = router_.Group("/api").SubGroup("/v1", {});
    ASSERT_TRUE(SetUpRoutesV1With(v1, auth, std::move(deps), *validator)());
    handler_ = router_.AsHandler();
  }

  void TearDown() override {
    handler_ = nullptr;
    router_ = http::Router();
    factory_.reset();
    if (access_) (void)access_->Close();
    access_.reset();
    if (standin_) standin_->Stop();
    service_ns::internal::ForgetProcessServices();
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "admin", const std::string& content_type = "application/json") {
    http::Header headers;
    if (!token.empty()) headers.Set("Authorization", "Bearer " + token);
    if (!content_type.empty()) headers.Set("Content-Type", content_type);
    auto req = http::testing::MakeRequest(method, path, headers, body);
    http::testing::ResponseRecorder w;
    handler_(w, req);
    return {w.StatusCode(), w.Body()};
  }
  Answer Call(const std::string& method, const std::string& path, const json& body) {
    return Call(method, path, body.dump());
  }

  // The validation requests the repository server received, by their key.
  std::vector<std::string> ValidatedKeys() {
    std::vector<std::string> keys;
    for (const auto& c : standin_->EventCalls()) {
      if (c.path.ends_with("/subscriptions/validate")) keys.push_back(json::parse(c.body).value("key", ""));
    }
    return keys;
  }

  std::string StoredSecret(const std::string& key) {
    auto s = store_->GetByKey(zv::Context::Background(), key);
    EXPECT_TRUE(s && s->has_value());
    return s && s->has_value() ? (**s)->Handlers.at(0).ClearTextSecret : "";
  }

  static std::string Error(int status, const std::string& message) {
    return json{{"errors", {{{"message", message}, {"status", status}}}}}.dump();
  }
  static std::string ValidationError(std::vector<std::string> details) {
    return json{{"errors", {{{"message", "Validation Error"}, {"status", 400}, {"details", details}}}}}.dump();
  }

  std::shared_ptr<commons::log::testing::RecordingLogger> logger_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  std::unique_ptr<standin::Standin> standin_;
  std::shared_ptr<service_ns::AccessClient> access_;
  httpclient::depotrix::testing::OwnedContext owned_;
  std::shared_ptr<storage::Datastore> store_;
  std::shared_ptr<cache::domain::Cache> domains_;
  std::shared_ptr<handlers::webhook::HandlerFactory> factory_;
  http::Router router_;
  http::Handler handler_;
};

TEST_F(SubscriptionsRouteTest, GuardsAndTheEmptyList) {
  EXPECT_EQ(Call("GET", "/api/v1/subscriptions", "", "").status, 401);
  EXPECT_EQ(Call("GET", "/api/v1/subscriptions", "", "forged").status, 401);
  auto user = Call("POST", "/api/v1/subscriptions", Body("a1", "http://127.0.0.1:1/").dump(), "user");
  EXPECT_EQ(user.status, 403);
  EXPECT_EQ(user.body, Error(403, "Bearer authentication is required"));
  auto list = Call("GET", "/api/v1/subscriptions");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]");
  EXPECT_TRUE(ValidatedKeys().empty()) << "refused requests reach nobody";
}

TEST_F(SubscriptionsRouteTest, ReadingBodies) {
  struct Case {
    std::string name;
    std::string method, path, content_type, body;
    int status;
    std::string answer;  // empty: not compared
  };
  const std::string good = Body("a1", "http://127.0.0.1:1/").dump();
  const Case cases[] = {
      {"text/plain", "POST", "/api/v1/subscriptions", "text/plain", good, 415,
       Error(415, "Accepting JSON input only")},
      {"no content type", "PUT", "/api/v1/subscriptions/a1", "", Body("", "http://x/").dump(), 415,
       Error(415, "Accepting JSON input only")},
      {"test as text", "POST", "/api/v1/subscriptions/test", "text/json", good, 415,
       Error(415, "Accepting JSON input only")},
      {"empty body", "POST", "/api/v1/subscriptions", "application/json", "", 400,
       ValidationError({"Failed to validate json: empty payload"})},
      {"key in a replace body", "PUT", "/api/v1/subscriptions/a1", "application/json", good, 400, ""},
      {"key of one letter", "POST", "/api/v1/subscriptions", "application/json",
       Body("a", "http://127.0.0.1:1/").dump(), 400, ""},
      {"charset given", "POST", "/api/v1/subscriptions", "application/json; charset=utf-8", good, 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call(c.method, c.path, c.body, "admin", c.content_type);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
  }
  // A replace body that carries "key" fails with one detail at the root.
  auto keyed = json::parse(Call("PUT", "/api/v1/subscriptions/a1", good).body);
  ASSERT_EQ(keyed["errors"][0]["details"].size(), 1u) << keyed.dump();
  EXPECT_THAT(keyed["errors"][0]["details"][0].get<std::string>(), HasSubstr("(root)"));
  EXPECT_EQ(keyed["errors"][0]["message"], "Validation Error");
}

TEST_F(SubscriptionsRouteTest, CreateReadReplaceDelete) {
  // A disabled create is not sent for validation; the answer masks the secret.
  auto created = Call("POST", "/api/v1/subscriptions", Body("a1", "http://127.0.0.1:1/a", false));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(json::parse(created.body)["handlers"][0]["secret"], "*****");
  EXPECT_THAT(created.body, Not(HasSubstr(kSecret)));
  EXPECT_TRUE(ValidatedKeys().empty());

  auto conflict = Call("POST", "/api/v1/subscriptions", Body("a1", "http://127.0.0.1:1/a", false));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, Error(409, "Subscription with key 'a1' already exists."));

  // An enabled replace is validated with the path's key.
  auto replaced = Call("PUT", "/api/v1/subscriptions/a1", Body("", "http://127.0.0.1:1/b"));
  EXPECT_EQ(replaced.status, 204) << replaced.body;
  EXPECT_EQ(replaced.body, "");
  EXPECT_EQ(ValidatedKeys(), std::vector<std::string>{"a1"});

  auto read = Call("GET", "/api/v1/subscriptions/a1");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body,
            json({{"key", "a1"},
                  {"enabled", true},
                  {"event_filter", {{"domain", "artifacts"}, {"event_types", {"deployed"}}, {"criteria", nullptr}}},
                  {"handlers", json::array({{{"handler_type", "webhook"}, {"url", "http://127.0.0.1:1/b"},
                                             {"secret", "*****"}}})}})
                .dump());

  // Missing keys: 404, unless the repository server refuses the body first.
  EXPECT_EQ(Call("GET", "/api/v1/subscriptions/zz").body, Error(404, "Subscription with key 'zz' was not found"));
  EXPECT_EQ(Call("PUT", "/api/v1/subscriptions/zz", Body("", "http://127.0.0.1:1/")).status, 404);
  EXPECT_EQ(Call("PUT", "/api/v1/subscriptions/refused", Body("", "http://127.0.0.1:1/")).body,
            ValidationError({"domain is not allowed", "types are not allowed"}));
  EXPECT_EQ(Call("POST", "/api/v1/subscriptions", Body("refused", "http://127.0.0.1:1/")).status, 400);
  EXPECT_EQ(Call("DELETE", "/api/v1/subscriptions/zz").status, 404);

  auto list = Call("GET", "/api/v1/subscriptions");
  EXPECT_EQ(json::parse(list.body).size(), 1u);
  EXPECT_THAT(list.body, Not(HasSubstr(kSecret)));
  EXPECT_EQ(Call("DELETE", "/api/v1/subscriptions/a1").status, 204);
  EXPECT_EQ(Call("GET", "/api/v1/subscriptions").body, "[]");

  // No log line showed the secret either; the payloads were logged masked.
  bool payload = false;
  for (const auto& line : logger_->Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kSecret)));
    payload = payload || (line.starts_with("Payload: ") && line.find("*****") != std::string::npos);
  }
  EXPECT_TRUE(payload);
}

TEST_F(SubscriptionsRouteTest, ASubscriptionKeyedTest) {
  ASSERT_EQ(Call("POST", "/api/v1/subscriptions", Body("test", "http://127.0.0.1:1/", false)).status, 201);
  EXPECT_EQ(json::parse(Call("GET", "/api/v1/subscriptions/test").body)["key"], "test");
  EXPECT_EQ(Call("PUT", "/api/v1/subscriptions/test", Body("", "http://127.0.0.1:1/", false)).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/v1/subscriptions/test").status, 204);
  EXPECT_EQ(Call("GET", "/api/v1/subscriptions/test").status, 404);
}

TEST_F(SubscriptionsRouteTest, TheMaskKeepsTheStoredSecretOnly) {
  ASSERT_EQ(Call("POST", "/api/v1/subscriptions", Body("a1", "http://127.0.0.1:1/a")).status, 201);
  // A read, edit and write round trip keeps the real secret.
  auto read = json::parse(Call("GET", "/api/v1/subscriptions/a1").body);
  read.erase("key");
  read["event_filter"].erase("criteria");  // answered as null, which no body may carry
  read["description"] = "edited";
  ASSERT_EQ(Call("PUT", "/api/v1/subscriptions/a1", read).status, 204);
  EXPECT_EQ(StoredSecret("a1"), kSecret);

  struct Case {
    std::string name;
    std::string method, path;
    json body;
  };
  json moved = read;
  moved["handlers"][0]["url"] = "http://127.0.0.1:1/elsewhere";
  json second = read;
  second["handlers"].insert(second["handlers"].begin(), Body("", "http://127.0.0.1:1/new")["handlers"][0]);
  const Case cases[] = {
      {"another url", "PUT", "/api/v1/subscriptions/a1", moved},
      {"another position", "PUT", "/api/v1/subscriptions/a1", second},
      {"a new subscription", "POST", "/api/v1/subscriptions", Body("b1", "http://127.0.0.1:1/a", true, "*****")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call(c.method, c.path, c.body.dump());
    EXPECT_EQ(a.status, 400);
    auto details = json::parse(a.body)["errors"][0]["details"];
    ASSERT_EQ(details.size(), 1u) << a.body;
    EXPECT_THAT(details[0].get<std::string>(), HasSubstr("secret"));
  }
  EXPECT_EQ(StoredSecret("a1"), kSecret);
  EXPECT_EQ(Call("GET", "/api/v1/subscriptions/b1").status, 404);
  // The mask of a key that is not stored is a 404 like any replace of it.
  EXPECT_EQ(Call("PUT", "/api/v1/subscriptions/zz", read).status, 404);
}

TEST_F(SubscriptionsRouteTest, Testing) {
  Receiver receiver({{200, {}}, {500, {}}});
  json two = Body("t1", receiver.Url());
  two["handlers"].push_back(two["handlers"][0]);
  json none = Body("t1", receiver.Url());
  none["handlers"] = json::array();
  json unknown = Body("t1", receiver.Url());
  unknown["event_filter"]["domain"] = "nowhere";
  json no_sample = Body("t1", receiver.Url());
  no_sample["event_filter"]["event_types"] = {"renamed"};
  struct Case {
    std::string name;
    json body;
    Answer answer;
  };
  const Case cases[] = {
      {"two handlers", two, {400, ValidationError({"cannot test subscription with 2 handlers (expected: 1)"})}},
      {"no handler", none, {400, ValidationError({"cannot test subscription with 0 handlers (expected: 1)"})}},
      {"unknown domain", unknown, {500, Error(500, "Domain with id 'nowhere' was not found.")}},
      {"no sample", no_sample, {500, Error(500, "no sample payload for event type renamed")}},
      {"refused", Body("refused", receiver.Url()), {400, ValidationError({"domain is not allowed", "types are not allowed"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call("POST", "/api/v1/subscriptions/test", c.body);
    EXPECT_EQ(a.status, c.answer.status);
    EXPECT_EQ(a.body, c.answer.body);
  }
  EXPECT_EQ(receiver.Count(), 0u);

  // A disabled subscription is validated too; the test stores nothing.
  const auto before = ValidatedKeys().size();
  auto ok = Call("POST", "/api/v1/subscriptions/test", Body("t1", receiver.Url(), false));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ValidatedKeys().size(), before + 1);
  auto report = json::parse(ok.body);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["event_type"], "deployed");
  EXPECT_EQ(report[0]["result"], "success");
  auto failed = json::parse(Call("POST", "/api/v1/subscriptions/test", Body("t1", receiver.Url())).body);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["result"], "failure");
  EXPECT_EQ(failed[0]["http_response_status"], "500 Internal Server Error");
  ASSERT_EQ(receiver.Count(), 2u);
  EXPECT_EQ(receiver.Requests()[0].headers.Get("X-Zorvik-Event-Auth"), kSecret);
  EXPECT_EQ(Call("GET", "/api/v1/subscriptions").body, "[]");
}

TEST_F(SubscriptionsRouteTest, ATestOfAStoredSubscriptionMayHandBackItsMask) {
  Receiver receiver;
  ASSERT_EQ(Call("POST", "/api/v1/subscriptions", Body("t1", receiver.Url())).status, 201);
  auto read = json::parse(Call("GET", "/api/v1/subscriptions/t1").body);
  read["event_filter"].erase("criteria");
  auto ok = Call("POST", "/api/v1/subscriptions/test", read);
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(receiver.Count(), 1u);
  EXPECT_EQ(receiver.Requests()[0].headers.Get("X-Zorvik-Event-Auth"), kSecret);
  read["key"] = "t2";  // no stored secret to keep
  EXPECT_EQ(Call("POST", "/api/v1/subscriptions/test", read).status, 400);
  EXPECT_EQ(receiver.Count(), 1u);
}

// What the repository server answers besides a refusal with reasons.
TEST(SubscriptionsServerAnswers, MapToTheirStatus) {
  auto logger = std::make_shared<commons::log::testing::RecordingLogger>();
  auto fake = std::make_shared<httpclient::depotrix::testing::FakeDepotrixClient>();
  auto validator = utils::jsonschema::NewJsonValidator(logger);
  ASSERT_TRUE(validator);
  auto auth = std::make_shared<auth::AuthenticationService>(std::make_shared<auth::testing::FakeFacade>(), 60s, logger);
  http::Router router;
  // Nothing reaches a store or a handler: each request ends at the validation.
  ASSERT_TRUE(SetUpRoutesV1With(router.Group("/api").SubGroup("/v1", {}), auth,
                                {nullptr, fake, nullptr, nullptr, logger}, *validator)());
  struct Case {
    std::string name;
    Result<httpclient::depotrix::ValidationResult> answer;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"refused without reasons", httpclient::depotrix::ValidationResult{false, std::nullopt}, 400,
       R"({"errors":[{"message":"Validation Error","status":400,"details":["unable to validate subscription"]}]})"},
      {"unreachable", Fail(zv::Error("connection refused")), 500,
       R"({"errors":[{"message":"connection refused","status":500}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->SetValidation(c.answer);
    for (const char* path : {"/api/v1/subscriptions", "/api/v1/subscriptions/test"}) {
      http::Header headers;
      headers.Set("Authorization", "Bearer admin");
      headers.Set("Content-Type", "application/json");
      auto req = http::testing::MakeRequest("POST", path, headers, Body("a1", "http://127.0.0.1:1/").dump());
      http::testing::ResponseRecorder w;
      router.Serve(w, req);
      EXPECT_EQ(w.StatusCode(), c.status) << path;
      EXPECT_EQ(w.Body(), c.body) << path;
    }
  }
  EXPECT_EQ(fake->ValidationCalls(), 4);
}

}  // namespace
}  // namespace zv::event::features::subscriptions
