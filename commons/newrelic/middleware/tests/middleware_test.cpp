#include "commons/newrelic/middleware/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "commons/rest/handler_context.h"
#include "platform/format/format.h"
#include "platform/http/client/client.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/recorder.h"

namespace zv::commons::newrelic::middleware {
namespace {

namespace http = platform::http;
using http::testing::MakeRequest;
using http::testing::ResponseRecorder;
using log::testing::RecordingLogger;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string MethodAndPath(const std::string& method, const std::string& path) { return method + " " + path; }

struct Fixture {
  Fixture() {
    AgentConfig config;
    config.AppName = "abc";
    config.ServiceName = "zvmt";
    config.LicenseKey = std::string(kLicenseLength, 'k');
    config.AdditionalOptions = {ConfigMetricsLogger(metrics), ConfigHarvestPeriod(std::chrono::hours(1))};
    agent = NewAgent(zv::Context::Background(), config).value();
  }
  // Serves one request through the middleware and `handler`, keeping the
  // transaction the handler saw.
  ResponseRecorder Serve(http::Handler handler, std::string target = "/items/7?x=1") {
    http::Router router;
    router.Use(NewMiddleware(agent, MethodAndPath).value());
    router.Handle("GET", "/items/:id", [&, handler](http::ResponseWriter& w, http::Request& r) {
      if (auto* t = r.Values().Get<std::shared_ptr<Transaction>>(kTransactionKey)) txn = *t;
      handler(w, r);
    });
    ResponseRecorder rec;
    auto req = MakeRequest("GET", std::move(target));
    router.Serve(rec, req);
    return rec;
  }
  std::shared_ptr<RecordingLogger> metrics = std::make_shared<RecordingLogger>();
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Transaction> txn;
};

TEST(NewMiddlewareTest, RefusesAbsentParameters) {
  Fixture f;
  auto no_agent = NewMiddleware(nullptr, MethodAndPath);
  ASSERT_FALSE(no_agent);
  EXPECT_THAT(no_agent.error().Text(),
              MatchesRegex(R"(cannot create middleware with nil parameters, agent \[<nil>\] metricNameGenerator \[0x[0-9a-f]+\])"));
  auto no_fn = NewMiddleware(f.agent, nullptr);
  ASSERT_FALSE(no_fn);
  EXPECT_THAT(no_fn.error().Text(),
              MatchesRegex(R"(cannot create middleware with nil parameters, agent \[&\{nrApp:0x[0-9a-f]+ shutdownTimeout:10s\}\] metricNameGenerator \[0x0\])"));
}

TEST(MiddlewareTest, RecordsTheStatusTheClientGets) {
  struct Case {
    std::string name;
    http::Handler handler;
    int status;
  };
  const Case cases[] = {
      {"404 then body",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(404);
         (void)w.Write("missing");
       },
       404},
      {"nothing written", [](http::ResponseWriter&, http::Request&) {}, 200},
      {"201 replaced by 500 before the body",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(201);
         w.WriteHeader(500);
         (void)w.Write("x");
       },
       500},
      {"status after the body does not count",
       [](http::ResponseWriter& w, http::Request&) {
         (void)w.Write("x");
         w.WriteHeader(500);
       },
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto rec = f.Serve(c.handler);
    EXPECT_EQ(rec.StatusCode(), c.status);
    ASSERT_NE(f.txn, nullptr);
    EXPECT_EQ(f.txn->Status(), c.status);
    EXPECT_EQ(f.txn->Name(), "GET /items/7");
  }
}

TEST(MiddlewareTest, FailingHandlerIsRecordedAsErrorAndRethrown) {
  Fixture f;
  EXPECT_THROW(f.Serve([](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  ASSERT_NE(f.txn, nullptr);
  EXPECT_EQ(f.txn->Status(), 500);
  EXPECT_THAT(f.txn->Errors(), ::testing::ElementsAre("boom"));
  ASSERT_TRUE(f.agent->Close());
  EXPECT_THAT(f.metrics->All(), HasSubstr(R"(transaction="GET /items/7" status=500 message="boom")"));
}

TEST(MiddlewareTest, WithoutApplicationOnlyPassesOn) {
  Fixture f;
  f.agent = AgentOf(nullptr, std::chrono::seconds(1));
  bool saw_key = true;
  http::Router router;
  router.Use(NewMiddleware(f.agent, MethodAndPath).value());
  ResponseRecorder* outer = nullptr;
  http::ResponseWriter* seen = nullptr;
  router.Handle("GET", "/x", [&](http::ResponseWriter& w, http::Request& r) {
    saw_key = r.Values().Find(kTransactionKey) != nullptr;
    seen = &w;
    w.WriteHeader(202);
  });
  ResponseRecorder rec;
  outer = &rec;
  auto req = MakeRequest("GET", "/x");
  router.Serve(rec, req);
  EXPECT_FALSE(saw_key);
  EXPECT_EQ(seen, outer) << "the writer must be the server's own";
  EXPECT_EQ(rec.StatusCode(), 202);
}

// A REST handler behind a real server reaches the transaction through its
// context and the installed writer through CastFullContext.
TEST(MiddlewareTest, RealServerWithRestHandlers) {
  Fixture f;
  http::Router router;
  router.Use(NewMiddleware(f.agent, MethodAndPath).value());
  router.Handle("GET", "/fail", rest::CastContext([](rest::HandlerContext& c) {
                  auto txn = c.Get(std::string(kTransactionKey));
                  ASSERT_TRUE(txn.has_value());
                  std::any_cast<std::shared_ptr<Transaction>>(*txn)->NoticeError(Error("lookup failed"));
                  c.JSON(404, nlohmann::json{{"error", "not found"}});
                }));
  router.Handle("GET", "/full", rest::CastFullContext([](rest::HandlerContext&, http::Request&, http::ResponseWriter& w) {
                  w.WriteHeader(418);
                  (void)w.Write("tea");
                }));
  http::Server server(http::ServerOptions{}, router.AsHandler());
  ASSERT_TRUE(server.Start());
  http::ClientOptions options;
  options.base_url = "http://" + server.Addresses()[0];
  http::Client client(options);
  auto fail = client.Get(zv::Context::Background(), "/fail?q=1");
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->status, 404);
  auto full = client.Get(zv::Context::Background(), "/full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 418);
  EXPECT_EQ(full->body, "tea");
  ASSERT_TRUE(server.Stop(std::chrono::seconds(5)));
  ASSERT_TRUE(f.agent->Close());

  std::string all = f.metrics->All();
  EXPECT_THAT(all, HasSubstr(R"(name="GET /fail" count=1 errors=1)"));
  EXPECT_THAT(all, HasSubstr(R"(name="GET /full" count=1 errors=0)"));
  EXPECT_THAT(all, HasSubstr(R"(apm error app="abc_zvmt" transaction="GET /fail" status=404 message="lookup failed")"));
}

}  // namespace
}  // namespace zv::commons::newrelic::middleware
