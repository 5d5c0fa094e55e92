#include "event/httpclient/access/access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "commons/log/testing/recording_logger.h"
#include "event/httpclient/httpclient.h"
#include "event/utils/tracing/tracing.h"
#include "platform/http/server/server.h"

namespace zv::event::httpclient::access {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

// The router's internal entry point as the thin client meets it.
class FakeRouter {
 public:
  FakeRouter() {
    server_ = std::make_unique<http::Server>(http::ServerOptions{}, [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back(r.Headers());
      if (r.Path() == "/access/api/v1/system/ping") {
        w.WriteHeader(pings_++ < failing_pings_ ? ping_failure_ : 200);
      } else if (r.Path() == "/access/api/v1/system/service") {
        w.WriteHeader(service_status_);
        (void)w.Write(service_body_);
      } else {
        w.WriteHeader(404);
      }
    });
    EXPECT_TRUE(server_->Start());
  }
  std::string Url() const { return "http://" + server_->Addresses().front() + "/"; }

  std::mutex mu_;
  int pings_ = 0;
  int failing_pings_ = 0;
  int ping_failure_ = 502;
  int service_status_ = 200;
  std::string service_body_ = R"({"type":"zvau","id":"zvau@01abc","extra":1})";
  std::vector<http::Header> seen_;
  std::unique_ptr<http::Server> server_;
};

TEST(AccessThinClientTest, WaitsForThePingThenReadsTheServiceInfo) {
  FakeRouter router;
  router.failing_pings_ = 2;
  auto logger = std::make_shared<commons::log::testing::RecordingLogger>();
  auto client = NewAccessThinClient(router.Url(), logger);
  const auto ctx = zv::Context::Background().WithValue(utils::tracing::kUberTraceIdKey, std::string("abc:1:0:0"));
  ASSERT_TRUE(client->WaitForPing(ctx, 60s));
  EXPECT_TRUE(logger->Has(
      "debug Cluster join: Retry 1: Service registry ping failed, will retry. Error: Error while trying to connect to "
      "service registry (Bad Gateway)"))
      << logger->All();
  EXPECT_TRUE(logger->Has("debug Cluster join: Successfully pinged service registry"));
  auto info = client->GetServiceInfo(ctx);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Type, "zvau");
  EXPECT_EQ(info->Id, "zvau@01abc");
  std::lock_guard<std::mutex> g(router.mu_);
  for (const auto& h : router.seen_) {
    EXPECT_TRUE(h.Get("User-Agent").starts_with("Zorvik Event/1.1.1 (revision: "));
    EXPECT_EQ(h.Get("uber-trace-id"), "abc:1:0:0");
    EXPECT_EQ(h.Get("X-Zorvik-Service-Id"), "") << "the service has no id yet";
  }
}

TEST(AccessThinClientTest, ServiceInfoFailures) {
  FakeRouter router;
  auto client = NewAccessThinClient(router.Url(), commons::log::NilLogger());
  router.service_status_ = 404;
  auto info = client->GetServiceInfo(zv::Context::Background());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "Failed to fetch access service info, response status: 404 Not Found (returned 404)");
  ASSERT_NE(info.error().As<HttpStatusError>(), nullptr);
  EXPECT_EQ(info.error().As<HttpStatusError>()->StatusCode, 404);
  router.service_status_ = 200;
  router.service_body_ = "not json";
  info = client->GetServiceInfo(zv::Context::Background());
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Text().starts_with("Failed to parse access service info: ")) << info.error().Text();
}

TEST(AccessThinClientTest, PingGivesUpAtTheTimeoutWithTheLastError) {
  auto logger = std::make_shared<commons::log::testing::RecordingLogger>();
  auto client = NewAccessThinClient("http://127.0.0.1:1/", logger);
  auto st = client->WaitForPing(zv::Context::Background(), 1500ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("Cluster join: Service registry ping failed; context deadline exceeded"))
      << st.error().Text();
  EXPECT_NE(st.error().Text().find("Error while trying to connect to local router at address "
                                   "'http://127.0.0.1:1/access/api/v1/system/ping'"),
            std::string::npos)
      << st.error().Text();
}

}  // namespace
}  // namespace zv::event::httpclient::access
