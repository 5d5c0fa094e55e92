#include "replicator/services/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "replicator/log/testing/capture.h"

namespace zv::replicator::services {
namespace {

namespace http = zv::platform::http;
namespace io = zv::platform::io;
using log::testing::ScopedCapture;

// A local server whose answers a test scripts per path.
class TestServer {
 public:
  explicit TestServer(http::Router router) : server_(http::ServerOptions{}, router.AsHandler()) {
    EXPECT_TRUE(server_.Start().has_value());
  }
  ~TestServer() { (void)server_.Stop(std::chrono::seconds(5)); }
  std::string Url(std::string_view path) const { return "http://" + server_.Addresses().front() + std::string(path); }

 private:
  http::Server server_;
};

std::string ReadBody(Response& r) {
  auto all = io::ReadAll(*r.body, 64 << 20);
  EXPECT_TRUE(all.has_value());
  (void)r.body->Close();
  return all.value_or("");
}

TEST(ReplicatorHttpClientTest, SendsCanonicalHeadersOneUserAgentAndStreamsTheAnswer) {
  http::Router router;
  http::Header seen;
  router.Handle("GET", "/big", [&](http::ResponseWriter& w, http::Request& r) {
    seen = r.Headers();
    w.WriteHeader(207);
    for (int i = 0; i < 40; ++i) (void)w.Write(std::string(10'000, static_cast<char>('a' + i % 26)));
  });
  TestServer srv(std::move(router));
  HttpClient client(TransportOptions{});
  auto resp = client.DoRequest("GET", srv.Url("/big"), nullptr, {{"x-custom-header", "v"}}, 0);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 207);
  EXPECT_EQ(ReadBody(*resp).size(), 400'000u);
  EXPECT_EQ(seen.Values("User-Agent"), std::vector<std::string>{"zorvik-replicator/1.0"});
  EXPECT_EQ(seen.Get("X-Custom-Header"), "v");
  EXPECT_EQ(seen.Get("Connection"), "close");
}

TEST(ReplicatorHttpClientTest, UploadsAStreamedBodyAndClosesEarlyWithoutWaitingForTheRest) {
  http::Router router;
  std::string received;
  router.Handle("PUT", "/up", [&](http::ResponseWriter& w, http::Request& r) {
    received = r.Body().ReadAll(1 << 20).value_or("?");
    w.WriteHeader(201);
  });
  router.Handle("GET", "/endless", [&](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(200);
    while (!r.Context().Done() && w.Write(std::string(64 << 10, 'x')).has_value()) {
    }
  });
  TestServer srv(std::move(router));
  HttpClient client(TransportOptions{});
  auto put = client.DoRequest("PUT", srv.Url("/up"),
                              [] { return zv::Result<std::unique_ptr<io::ReadCloser>>(io::StringReader("payload")); },
                              {}, 0);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(received, "payload");

  auto endless = client.DoRequest("GET", srv.Url("/endless"), nullptr, {}, 0);
  ASSERT_TRUE(endless.has_value());
  ASSERT_TRUE(endless->body->Read(1024).has_value());
  EXPECT_TRUE(endless->body->Close().has_value());  // returns: the call is ended
}

TEST(ReplicatorHttpClientTest, ADeclaredLengthGoesAsContentLengthAndAShortBodyFails) {
  http::Router router;
  std::mutex mu;
  std::vector<std::string> lengths, encodings;  // guarded by mu
  router.Handle("POST", "/up", [&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard lock(mu);
      lengths.push_back(r.Headers().Get("Content-Length"));
      encodings.push_back(r.Headers().Get("Transfer-Encoding"));
    }
    (void)r.Body().ReadAll(1 << 20);
    w.WriteHeader(200);
  });
  TestServer srv(std::move(router));
  HttpClient client(TransportOptions{});
  auto body = [] { return zv::Result<std::unique_ptr<io::ReadCloser>>(io::StringReader("payload")); };
  auto sized = client.DoRequest("POST", srv.Url("/up"), body, {}, 0, std::nullopt, 7);
  ASSERT_TRUE(sized.has_value()) << sized.error().Text();
  EXPECT_EQ(sized->status, 200);
  auto chunked = client.DoRequest("POST", srv.Url("/up"), body, {}, 0);
  ASSERT_TRUE(chunked.has_value()) << chunked.error().Text();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(lengths, (std::vector<std::string>{"7", ""}));
    EXPECT_EQ(encodings, (std::vector<std::string>{"", "chunked"}));
  }
  // A body that ends before its declared length is no success.
  auto short_body = client.DoRequest("POST", srv.Url("/up"), body, {}, 0, std::chrono::milliseconds(1000), 20);
  EXPECT_TRUE(!short_body.has_value() || short_body->status >= 400);
}

TEST(ReplicatorHttpClientTest, RetriesWithDoublingWaitsUntilASuccess) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<int> statuses;  // answered in turn, the last one repeated
    int retry;
    int want_calls;
    int want_status;
    std::vector<int> want_waits_ms;
  };
  const Case cases[] = {
      {"no retry returns any status", "GET", {500}, 0, 1, 500, {}},
      {"success on the third attempt", "GET", {500, 502, 200}, 5, 3, 200, {100, 200}},
      {"the last failure is returned", "GET", {503}, 3, 3, 503, {100, 200}},
      {"waits double up to 12.8 s", "GET", {500}, 10, 10, 500,
       {100, 200, 400, 800, 1600, 3200, 6400, 12800, 12800}},
      {"a POST is sent once", "POST", {500}, 3, 1, 500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture log;
    std::atomic<int> calls{0};
    http::Router router;
    router.Handle(c.method, "/r", [&](http::ResponseWriter& w, http::Request&) {
      const int i = calls++;
      w.WriteHeader(c.statuses[std::min<std::size_t>(i, c.statuses.size() - 1)]);
      (void)w.Write("attempt " + std::to_string(i));
    });
    TestServer srv(std::move(router));
    std::vector<int> waits;
    HttpClient client(TransportOptions{}, [&](std::chrono::milliseconds d) { waits.push_back(static_cast<int>(d.count())); });
    auto resp = client.DoRequest(c.method, srv.Url("/r"), nullptr, {}, c.retry);
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(calls.load(), c.want_calls);
    EXPECT_EQ(ReadBody(*resp), "attempt " + std::to_string(c.want_calls - 1));  // the last answer, readable
    EXPECT_EQ(waits, c.want_waits_ms);
    if (c.want_status != 200 && c.retry > 0 && c.method == "GET") {
      EXPECT_TRUE(log->Has(log::Op::kError, "failed to make http request: " + srv.Url("/r") + " after "));
    }
  }
}

TEST(ReplicatorHttpClientTest, ATimeoutEndsACallThatGetsNoAnswer) {
  http::Router router;
  router.Handle("GET", "/stall", [](http::ResponseWriter& w, http::Request& r) {
    r.Context().WaitFor(std::chrono::seconds(30));  // until the client has gone
    w.WriteHeader(200);
  });
  TestServer srv(std::move(router));
  HttpClient client(TransportOptions{});
  auto resp = client.DoRequest("GET", srv.Url("/stall"), nullptr, {}, 0, std::chrono::milliseconds(200));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(zv::ErrorKind::kDeadlineExceeded)) << resp.error().Text();
}

TEST(ReplicatorHttpClientTest, ARefusedConnectionIsAnError) {
  HttpClient client(TransportOptions{});
  auto resp = client.DoRequest("GET", "http://127.0.0.1:1/x", nullptr, {}, 0);
  EXPECT_FALSE(resp.has_value());
  auto bad = client.DoRequest("GET", "", nullptr, {}, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("can't create request: failed to create a new request: "));
}

TEST(ReplicatorHttpClientTest, ProcessClientsAreCreatedOnce) {
  ScopedCapture log;
  EXPECT_FALSE(ExternalClient().has_value());
  InitInternalClient(false, 50);
  InitInternalClient(true, 1);
  auto internal = InternalClient();
  ASSERT_TRUE(internal.has_value());
  EXPECT_EQ((*internal)->Options().max_connections_per_host, 50u);
  EXPECT_TRUE((*internal)->Options().tls.verify);
  EXPECT_FALSE((*internal)->Options().keep_alive);
  EXPECT_EQ((*internal)->Options().timeout.count(), 0);
  EXPECT_EQ((*internal)->Options().connect_timeout, std::chrono::seconds(60));
  InitExternalClient(true, true, "http://proxy:3128");
  auto external = ExternalClient();
  ASSERT_TRUE(external.has_value());
  EXPECT_EQ((*external)->Options().proxy.url, "http://proxy:3128");
  for (const auto* c : {internal->get(), external->get()}) {
    EXPECT_EQ(c->Options().max_idle_connections, kMaxIdleConnections);
  }
  EXPECT_EQ((*internal)->Options().stall_timeout, kInternalStallTimeout);
  EXPECT_EQ((*external)->Options().stall_timeout, kStallTimeout);
  EXPECT_EQ(log->Messages(log::Op::kInfo),
            (std::vector<std::string>{"Initializing internal http client", "Initializing external http client"}));
}

}  // namespace
}  // namespace zv::replicator::services
