#include "event/features/handlers/webhook/webhook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "commons/log/testing/recording_logger.h"
#include "event/utils/tracing/tracing.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/forward_proxy.h"
#include "platform/testing/sync.h"

namespace zv::event::features::handlers::webhook {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using ::testing::HasSubstr;

// A receiver that answers from a script (the last entry repeats) and keeps
// what it was sent.
class Receiver {
 public:
  struct Seen {
    http::Header headers;
    std::string body;
  };
  explicit Receiver(std::vector<int> statuses = {204}, std::chrono::milliseconds delay = 0ms)
      : statuses_(statuses.begin(), statuses.end()), delay_(delay) {
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, [this](http::ResponseWriter& w, http::Request& r) {
      Seen s{r.Headers(), r.Body().ReadAll(1 << 20).value_or("")};
      int status = 204;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(std::move(s));
        status = statuses_.front();
        if (statuses_.size() > 1) statuses_.pop_front();
      }
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);  // the slow receiver under test
      if (status == 302) w.Headers().Set("Location", "/moved");
      w.WriteHeader(status);
    });
    if (!server_->Start()) throw std::runtime_error("receiver start failed");
  }
  ~Receiver() { (void)server_->Stop(2s); }
  std::string Url(std::string path = "/hook") const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + path; }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::deque<int> statuses_;  // GUARDED_BY(mu_)
  std::vector<Seen> seen_;    // GUARDED_BY(mu_)
  std::chrono::milliseconds delay_;
  std::unique_ptr<http::Server> server_;
};

class FixedConfig final : public ConfigProvider {
 public:
  explicit FixedConfig(config::WebhookConfig c) : c_(c) {}
  config::WebhookConfig webhookConfig() const override { return c_; }

 private:
  config::WebhookConfig c_;
};

class FakeProxies final : public cache::proxy::Cache {
 public:
  std::map<std::string, cache::proxy::Proxy> by_key;
  std::optional<cache::proxy::Proxy> default_proxy;
  std::optional<cache::proxy::Proxy> GetByKey(const cache::proxy::Key& key) const override {
    auto it = by_key.find(key);
    if (it == by_key.end()) return std::nullopt;
    return it->second;
  }
  std::optional<cache::proxy::Proxy> GetDefaultProxy() const override { return default_proxy; }
};

class FakeBaseUrl final : public cache::baseurl::Cache {
 public:
  explicit FakeBaseUrl(std::string url) : url_(std::move(url)) {}
  std::string Get() const override { return url_; }

 private:
  std::string url_;
};

storage::WebhookHandler Hook(std::string url, std::string proxy = "", std::string secret = "",
                             std::vector<storage::HttpHeader> headers = {}) {
  storage::WebhookHandler h;
  h.Url = std::move(url);
  h.Proxy = std::move(proxy);
  h.ClearTextSecret = std::move(secret);
  h.CustomHttpHeaders = std::move(headers);
  return h;
}

config::WebhookConfig FastConfig(std::int64_t retry_count = 5) {
  config::WebhookConfig c;
  c.Timeout = 500ms;
  c.MaxIdleConnections = 100;
  c.MaxIdleConnectionsPerHost = 100;
  c.RetryCount = retry_count;
  c.RetryWait = 10ms;
  return c;
}

struct Fixture {
  explicit Fixture(config::WebhookConfig c = FastConfig(), std::string base_url = "")
      : proxies(std::make_shared<FakeProxies>()),
        logger(std::make_shared<commons::log::testing::RecordingLogger>()),
        factory(NewHandlerFactory(std::make_shared<FixedConfig>(c), utils::nodeinfo::NewHolder({"zvev", "i1"}, "n1"),
                                  proxies, std::make_shared<FakeBaseUrl>(std::move(base_url)), logger)) {}

  HandlerPtr Make(storage::WebhookHandler record, std::string key = "k1") {
    return *factory->CreateHandler(key, record);
  }
  Status Deliver(const HandlerPtr& h, std::string payload = R"({"a":1})") {
    Event e;
    e.set_id("e1");
    e.set_domain("artifact");
    e.set_type("deployed");
    e.set_payload(std::move(payload));
    std::promise<Status> p;
    h->Handle(Ctx(), logger, std::make_shared<const SharedEvent>(e), [&p](Status st) { p.set_value(std::move(st)); });
    return p.get_future().get();
  }
  static zv::Context Ctx() {
    return zv::Context::Background().WithValue(utils::tracing::kUberTraceIdKey, std::string("abc:1:0:1"));
  }

  std::shared_ptr<FakeProxies> proxies;
  std::shared_ptr<commons::log::testing::RecordingLogger> logger;
  std::shared_ptr<HandlerFactory> factory;
};

int ClosedPort() {
  // A port that was just free: connecting to it is refused.
  http::Server s(http::ServerOptions{}, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  EXPECT_TRUE(s.Start());
  int port = s.Port();
  EXPECT_TRUE(s.Stop(1s));
  return port;
}

TEST(WebhookDeliveryTest, RetriesTransportErrorsAndServerErrorsOnly) {
  struct Case {
    std::string name;
    std::vector<int> statuses;
    std::int64_t retry_count;
    std::chrono::milliseconds delay;
    std::size_t posts;
    std::size_t warnings;
    bool ok;
    std::string status_line;  // of an unexpected status
  };
  const Case cases[] = {
      {"503 five times", {503}, 5, 0ms, 5, 4, false, "503 Service Unavailable"},
      {"503 then 200", {503, 503, 200}, 5, 0ms, 3, 2, true, ""},
      {"404 is final", {404}, 5, 0ms, 1, 0, false, "404 Not Found"},
      {"302 is final, never followed", {302}, 5, 0ms, 1, 0, false, "302 Found"},
      {"retryCount 0: one attempt", {503}, 0, 0ms, 1, 0, false, "503 Service Unavailable"},
      {"retryCount 1: one attempt", {503}, 1, 0ms, 1, 0, false, "503 Service Unavailable"},
      {"slower than the time-out", {204}, 2, 1500ms, 2, 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver(c.statuses, c.delay);
    Fixture f(FastConfig(c.retry_count));
    auto st = f.Deliver(f.Make(Hook(receiver.Url())));
    EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().Text());
    EXPECT_EQ(receiver.Requests().size(), c.posts);
    EXPECT_EQ(f.logger->Matching("Webhook HTTP call failed").size(), c.warnings) << f.logger->All();
    if (!c.status_line.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "Unexpected HTTP response status");
      auto* detail = st.error().As<UnexpectedHttpStatusReceivedError>();
      ASSERT_NE(detail, nullptr);
      EXPECT_EQ(detail->httpResponseStatus, c.status_line);
    }
  }
}

TEST(WebhookDeliveryTest, RefusedConnectionIsRetriedWithTheCommaText) {
  Fixture f(FastConfig(3));
  auto st = f.Deliver(f.Make(Hook("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x")));
  ASSERT_FALSE(st);
  auto warnings = f.logger->Matching("Webhook HTTP call failed");
  ASSERT_EQ(warnings.size(), 2u) << f.logger->All();
  EXPECT_THAT(warnings[0], HasSubstr(", Try 1/3. Retrying in 10ms"));
}

TEST(WebhookDeliveryTest, FailsBeforeAnyCall) {
  Receiver receiver;
  struct Case {
    std::string name;
    storage::WebhookHandler record;
    std::string payload;
    std::string error;
  };
  std::string deep(100'000, '[');
  deep += std::string(100'000, ']');
  std::string deep_object;
  for (int i = 0; i < 10'001; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(10'001, '}');
  const Case cases[] = {
      {"array payload", Hook(receiver.Url()), "[1,2]", "cannot unmarshal array"},
      {"not JSON", Hook(receiver.Url()), "{x", "cannot decode"},
      {"100,000 levels deep", Hook(receiver.Url()), "{\"a\":" + deep + "}", "exceeded max depth"},
      {"10,001 levels deep", Hook(receiver.Url()), deep_object, "exceeded max depth"},
      {"missing proxy key", Hook(receiver.Url(), "nope"), "{}", "proxy nope does not exist"},
      {"bad URL", Hook("http://a b/%zz"), "{}", "parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto st = f.Deliver(f.Make(c.record), c.payload);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
    EXPECT_TRUE(f.logger->Matching("Webhook HTTP call failed").empty());
  }
  EXPECT_TRUE(receiver.Requests().empty());
}

TEST(WebhookDeliveryTest, HeadersAndBody) {
  struct Case {
    std::string name;
    storage::WebhookHandler record;
    std::string base_url;
    std::string payload;
    std::string body;
    std::string content_type;
    std::string secret_header;  // "-" for none
  };
  const Case cases[] = {
      {"plain, with secret and origin",
       Hook("", "", "s3cr3t"),
       "https://zv.example",
       R"({"b":1,"a":{"y":"<>&","x":9007199254740993}})",
       R"({"domain":"artifact","event_type":"deployed","data":{"a":{"x":9007199254740993,"y":"\u003c\u003e\u0026"},"b":1},"zvp_origin":"https://zv.example"})",
       "application/json", "s3cr3t"},
      {"no secret, no base URL, null payload", Hook(""), "", "null",
       R"({"domain":"artifact","event_type":"deployed","data":null})", "application/json", "-"},
      {"custom content type wins; user agent, host and length do not",
       Hook("", "", "", {{"content-type", "text/plain"},
                         {"user-agent", "me"},
                         {"host", "evil.example"},
                         {"content-length", "1"},
                         {"x-zorvik-event-auth", "override"}}),
       "", "{}", R"({"domain":"artifact","event_type":"deployed","data":{}})", "text/plain", "override"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    Fixture f(FastConfig(), c.base_url);
    auto record = c.record;
    record.Url = receiver.Url();
    ASSERT_TRUE(f.Deliver(f.Make(record), c.payload));
    auto seen = receiver.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(seen[0].headers.Has("X-Zorvik-Event-Auth") ? seen[0].headers.Get("X-Zorvik-Event-Auth") : "-",
              c.secret_header);
    EXPECT_THAT(seen[0].headers.Get("User-Agent"), HasSubstr("Zorvik Event/"));
    EXPECT_EQ(seen[0].headers.Values("Host").size(), 1u);
    EXPECT_EQ(seen[0].headers.Get("Host"), "127.0.0.1:" + receiver.Url().substr(17, receiver.Url().find('/', 17) - 17));
    EXPECT_EQ(seen[0].headers.Get("X-Zorvik-Service-Id"), "zvev@i1");
    EXPECT_EQ(seen[0].headers.Get("X-Zorvik-Node-Id"), "n1");
    EXPECT_EQ(seen[0].headers.Get("uber-trace-id"), "abc:1:0:1");
  }
}

TEST(WebhookDeliveryTest, GoesThroughTheNamedOrTheDefaultProxy) {
  Receiver receiver;
  http::testing::ForwardProxy proxy;
  const std::string hostport = proxy.Url().substr(7);  // "127.0.0.1:port", no scheme
  struct Case {
    std::string name;
    std::string key;
    bool named, by_default;
    std::string auth;  // Proxy-Authorization seen
  };
  const Case cases[] = {
      {"named, with credentials", "corp", true, false, "Basic dXNlcjpwYXNz"},
      {"the default", "", false, true, ""},
      {"none", "", false, false, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.Clear();
    Fixture f;
    if (c.named) f.proxies->by_key["corp"] = cache::proxy::Proxy{hostport, 0, "user", "pass"};
    if (c.by_default) f.proxies->default_proxy = cache::proxy::Proxy{hostport, 0, "", ""};
    const auto before = receiver.Requests().size();
    ASSERT_TRUE(f.Deliver(f.Make(Hook(receiver.Url(), c.key))));
    EXPECT_EQ(receiver.Requests().size(), before + 1);
    auto seen = proxy.Seen();
    if (c.auth == "-") {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "POST " + receiver.Url() + " " + c.auth);
    EXPECT_EQ(receiver.Requests().back().body, R"({"domain":"artifact","event_type":"deployed","data":{"a":1}})");
  }
}

TEST(WebhookTestOperationTest, ReportsEachEventType) {
  Receiver receiver({200, 500});
  Fixture f;
  auto h = f.Make(Hook(receiver.Url()));
  auto reports = h->Test(Fixture::Ctx(), f.logger,
                         TestEvent{"artifact", {{"deployed", "{}"}, {"deleted", "{}"}, {"moved", "[1]"}}});
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].EventType, "deployed");
  EXPECT_EQ(reports[0].Result, "success");
  EXPECT_EQ(reports[0].Message, "Test is successful");
  EXPECT_EQ(reports[1].Result, "failure");
  EXPECT_EQ(reports[1].Message, "Unexpected HTTP response status");
  EXPECT_EQ(reports[1].HttpResponseStatus, "500 Internal Server Error");
  EXPECT_EQ(reports[2].Result, "failure");
  EXPECT_EQ(reports[2].HttpResponseStatus, "500 Internal Server Error");
  EXPECT_EQ(receiver.Requests().size(), 2u);  // no retry, no call for the array
}

TEST(WebhookDeliveryTest, TenThousandInFlightToASlowReceiverOnFewThreads) {
  platform::testing::Gate release;
  // A receiver that holds every request until released: the server queues
  // what its workers cannot take.
  http::ServerOptions options;
  options.worker_threads = 4;
  options.max_queued_requests = 20'000;
  std::atomic<int> arrived{0};
  http::Server slow(options, [&](http::ResponseWriter& w, http::Request&) {
    ++arrived;
    release.Wait(60s);
    w.WriteHeader(204);
  });
  ASSERT_TRUE(slow.Start());
  // Every call waits at the receiver until all have arrived: the time-out
  // must outlast opening 10,000 connections on a busy machine.
  // A second attempt: now and then a few of 10,000 connects at once to a
  // receiver in this process fail at once, and a delivery retries a failed
  // connection.
  auto config = FastConfig(2);
  config.Timeout = 60s;
  Fixture f(config);
  auto h = f.Make(Hook("http://127.0.0.1:" + std::to_string(slow.Port()) + "/x"));
  constexpr int kDeliveries = 10'000;
  std::atomic<int> ok{0}, failed{0};
  std::mutex mu;
  std::map<std::string, int> failures;  // error text: count
  Event e;
  e.set_domain("d");
  e.set_type("t");
  e.set_payload("{}");
  const auto shared = std::make_shared<const SharedEvent>(e);
  for (int i = 0; i < kDeliveries; ++i) {
    h->Handle(Fixture::Ctx(), f.logger, shared, [&](Status st) {
      if (!st) {
        std::lock_guard lock(mu);
        ++failures[st.error().Text()];
      }
      ++(st ? ok : failed);
    });
  }
  EXPECT_TRUE(platform::testing::Eventually([&] { return f.factory->Client()->InFlight() == kDeliveries; }, 30s));
  release.Open();
  EXPECT_TRUE(platform::testing::Eventually([&] { return ok + failed == kDeliveries; }, 120s));
  std::lock_guard lock(mu);
  EXPECT_EQ(failed, 0) << ::testing::PrintToString(failures);
  EXPECT_TRUE(slow.Stop(5s));
}

TEST(WebhookDeliveryTest, EndedContextDropsDeliveriesWaitingBetweenAttempts) {
  Receiver receiver({503});
  auto c = FastConfig(5);
  c.RetryWait = std::chrono::hours(1);
  Fixture f(c);
  auto [ctx, cancel] = zv::WithCancel(Fixture::Ctx());
  constexpr int kDeliveries = 50;
  std::atomic<int> failed{0};
  Event e;
  e.set_payload("{}");
  const auto shared = std::make_shared<const SharedEvent>(e);
  for (int i = 0; i < kDeliveries; ++i) {
    f.Make(Hook(receiver.Url()))->Handle(ctx, f.logger, shared, [&](Status st) { failed += st ? 0 : 1; });
  }
  ASSERT_TRUE(platform::testing::Eventually([&] { return receiver.Requests().size() == kDeliveries; }));
  cancel();
  EXPECT_TRUE(platform::testing::Eventually([&] { return failed == kDeliveries; }));
  EXPECT_EQ(receiver.Requests().size(), std::size_t{kDeliveries});
}


// "data" is written without building a document; it must come out byte for
// byte as the parse-and-dump of a std::map document would.
TEST(BuildBodyTest, DataAsTheDocumentWriterPutsIt) {
  const char* payloads[] = {
      R"({"b":1,"a":2})",
      R"({"a":1,"b":2,"a":3})",  // the last of equal keys
      R"({"x":[{"z":1,"y":[true,false,null]},[],{},[[]]],"w":{},"v":[{"b":0,"a":0}]})",
      R"({"u":18446744073709551615,"n":-9223372036854775808,"p":9007199254740993,"z":0,"m":-1})",
      R"({"s":"q\"b\\s\/\n\t\r\b\f\u0001\u001f\u007f\u00e9\ud83d\ude00 x"})",
      R"({"é":1,"z":2,"Z":3,"":4,"a\u0000b":5})",
      R"( { "a" : [ 1 , 2 ] , "b" : { } } )",
      "null",
      "{}",
      // Plain text (strings of printable ASCII, integers, literals) in
      // every arrangement: written without the JSON library.
      "\t{\r\n\"ab\":1,\"a b\":2,\"a\":3,\"\":[]}\n",
      R"({"a":{"d":1,"c":{"f":[{"h":1,"g":2}],"e":3}},"a":{"y":1,"x":2}})",
      R"({"a":1,"b":2,"c":{"d":[1,[2,[3]]]}})",
      R"({"n":-0,"m":0,"k":-7,"l":123456789012345678,"j":1234567890123456789,"i":-1234567890123456789})",
      R"({"t":true,"f":false,"z":null,"s":" ~ !#$%'()*+,-./:;=?@[]^_`{|}"})",
      R"({"a":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[{"b":2,"a":1}]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
      R"({"key with \u0041 escape":"v","a":"tab\there","b":"caf\u00e9","c":"\u00e9t\u00e9"})",
      R"({"b":"ü","a":1})",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    auto body = BuildBody("d", "t", payload, "");
    ASSERT_TRUE(body) << body.error().Text();
    const std::string data = nlohmann::json::parse(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(*body, R"({"domain":"d","event_type":"t","data":)" + data + "}");
  }
  // Numbers read as doubles come out in the fewest digits that read back
  // the same, an exponent only below 1e-6 and from 1e21 up; integers stay
  // exact.
  const std::pair<const char*, const char*> numbers[] = {
      {R"({"z":1.0})", R"({"z":1})"},
      {R"({"f":1.5,"a":[1e2]})", R"({"a":[100],"f":1.5})"},
      {R"({"g":-0.5e-3,"i":0.1,"j":-0.0,"k":2E+2})", R"({"g":-0.0005,"i":0.1,"j":-0,"k":200})"},
      {R"({"a":0.000001,"b":1e-7,"c":1.5e-10,"d":1e20,"e":1e21,"h":1e300})",
       R"({"a":0.000001,"b":1e-7,"c":1.5e-10,"d":100000000000000000000,"e":1e+21,"h":1e+300})"},
      {R"({"t":0.30000000000000004,"u":123456789012345678901234.0,"v":9007199254740993.0})",
       R"({"t":0.30000000000000004,"u":1.2345678901234569e+23,"v":9007199254740992})"},
      {R"({"p":9007199254740993,"q":18446744073709551615,"r":-1.0})", R"({"p":9007199254740993,"q":18446744073709551615,"r":-1})"},
  };
  for (const auto& [payload, data] : numbers) {
    auto body = BuildBody("d", "t", payload, "");
    ASSERT_TRUE(body) << payload << ": " << body.error().Text();
    EXPECT_EQ(*body, R"({"domain":"d","event_type":"t","data":)" + std::string(data) + "}") << payload;
  }
  auto escaped = BuildBody("d<", "t", R"({"h":"<a href='x'>&</a>","b":"\u2028"})", "http://o/?a&b");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, R"({"domain":"d\u003c","event_type":"t","data":{"b":"\u2028","h":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"},"zvp_origin":"http://o/?a\u0026b"})");
  // Plain text holding them, keys too, written without the JSON library.
  auto plain = BuildBody("d", "t", R"({"k<":"a&b","a":">","n":[{"z":"<<"}]})", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"domain":"d","event_type":"t","data":{"a":"\u003e","k\u003c":"a\u0026b","n":[{"z":"\u003c\u003c"}]}})");
  auto quoted = BuildBody("d\"\xC3\xA9\n", "t\\", "{}", "");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, "{\"domain\":\"d\\\"\xC3\xA9\\n\",\"event_type\":\"t\\\\\",\"data\":{}}");

  const struct {
    const char* payload;
    const char* error;
  } refused[] = {
      {"[1]", "json: cannot unmarshal array into a JSON object"},
      {R"("s")", "json: cannot unmarshal string into a JSON object"},
      {"7", "json: cannot unmarshal number into a JSON object"},
      {"true", "json: cannot unmarshal boolean into a JSON object"},
      {R"({"a":)", "cannot decode the event payload"},
      {R"({"a":1} x)", "cannot decode the event payload"},
      {R"({"a":1,})", "cannot decode the event payload"},
      {R"({"a":01})", "cannot decode the event payload"},
      {R"({"a":tru})", "cannot decode the event payload"},
      {R"({"a":"x
"})", "cannot decode the event payload"},
      {"null x", "cannot decode the event payload"},
      {"{} x", "cannot decode the event payload"},
      {R"({"a":1e999})", "cannot decode the event payload"},
      {"", "cannot decode the event payload"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.payload);
    auto body = BuildBody("d", "t", c.payload, "");
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().Text(), HasSubstr(c.error));
  }
}

// The general path (a float keeps the payload off the plain one) at the
// depth bound: written whole, and one level more refused before parsing.
TEST(BuildBodyTest, DepthBound) {
  const auto nested = [](std::size_t depth, const std::string& leaf) {
    std::string open, close;
    for (std::size_t i = 1; i < depth; ++i) {
      open += i % 2 ? "[" : "{\"k\":";
      close.insert(0, i % 2 ? "]" : "}");
    }
    return "{\"a\":" + open + leaf + close + "}";
  };
  // 10,000 levels: the outer object, 9,997 in between, the leaf's two.
  auto deepest = BuildBody("d", "t", nested(9'998, "[2.50,{\"b\":1,\"a\":1e-7}]"), "");
  ASSERT_TRUE(deepest) << deepest.error().Text();
  EXPECT_EQ(*deepest, R"({"domain":"d","event_type":"t","data":)" + nested(9'998, R"([2.5,{"a":1e-7,"b":1}])") + "}");
  auto deeper = BuildBody("d", "t", nested(10'000, "[2.5]"), "");
  ASSERT_FALSE(deeper);
  EXPECT_THAT(deeper.error().Text(), HasSubstr("json: exceeded max depth of 10000"));
}

}  // namespace
}  // namespace zv::event::features::handlers::webhook
