#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/gantry/server.h"
#include "platform/gantry/tests/test_backend.h"
#include "platform/testing/refused_port.h"
#include "platform/testing/sync.h"

namespace zv::platform::gantry {
namespace {

using namespace std::chrono_literals;
using testing::StreamByte;
using testing::TestBackend;
using platform::testing::Eventually;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A blocking keep-alive client on one connection.
class Client {
 public:
  explicit Client(uint16_t port) : sock_(ioc_) { sock_.connect({asio::ip::make_address("127.0.0.1"), port}); }

  http::response<http::string_body> Send(http::request<http::string_body> req) {
    req.set(http::field::host, "front.test");
    req.prepare_payload();
    http::write(sock_, req);
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    if (req.method() == http::verb::head) p.skip(true);
    http::read(sock_, buf_, p);
    return p.release();
  }
  http::response<http::string_body> Get(std::string target, http::fields extra = {}) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    for (const auto& f : extra) req.set(f.name_string(), f.value());
    return Send(std::move(req));
  }
  tcp::socket& socket() { return sock_; }
  beast::flat_buffer& buffer() { return buf_; }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

GlobalConfig BaseConfig(const std::string& routes_dir = "") {
  GlobalConfig g;
  g.entryPoints["web"].address = "127.0.0.1:0";
  g.entryPoints["api"].address = "127.0.0.1:0";
  g.api.emplace();
  g.ping.emplace();
  g.tracing.emplace();
  g.tracing->backend = "jaeger";
  if (!routes_dir.empty()) {
    g.file.emplace();
    g.file->directory = routes_dir;
    g.file->watch = true;
  }
  g.providersThrottleDuration = 50ms;
  g.lifeCycle.graceTimeOut = 5s;
  CompleteGlobalConfig(g);
  return g;
}

Configuration Routes(const std::string& backend_url, const std::string& extra_url = "") {
  auto cfg = ParseRouteFile(R"(
[frontends.strip]
  entryPoints = ["web"]
  backend = "svc"
  [frontends.strip.routes.match]
    rule = "PathPrefixStrip: /svc/"
  [frontends.strip.headers.customrequestheaders]
    X-Remove-Me = ""
    X-Added = "yes"
[frontends.replace]
  entryPoints = ["web"]
  backend = "svc"
  [frontends.replace.routes.match]
    rule = "Path: /old/{rest:.*}"
  [frontends.replace.routes.replace]
    rule = "ReplacePathRegex: ^/old/(.*) /echo/new/$1"
[frontends.plain]
  entryPoints = ["web"]
  backend = "svc"
  [frontends.plain.routes.match]
    rule = "PathPrefix: /"
[frontends.empty]
  entryPoints = ["web"]
  backend = "empty"
  [frontends.empty.routes.match]
    rule = "PathPrefix: /empty"
[frontends.refused]
  entryPoints = ["web"]
  backend = "refused"
  [frontends.refused.routes.match]
    rule = "PathPrefix: /refused"
[backends.empty]
)");
  EXPECT_TRUE(cfg);
  cfg->backends["svc"].servers["s1"].url = backend_url;
  if (!extra_url.empty()) cfg->backends["svc"].servers["s2"].url = extra_url;
  cfg->backends["refused"].servers["s"].url = "http://127.0.0.1:" + std::to_string(platform::testing::RefusedPort());
  return *cfg;
}

class ProxyTest : public ::testing::Test {
 protected:
  void StartEngine(GlobalConfig g, Configuration routes) {
    engine_ = std::make_unique<Server>(std::move(g), Server::Options{.threads = 2});
    engine_->SetLogHook([this](LogLevel, std::string_view m) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(m);
    });
    engine_->SetAccessLogHook([this](std::string_view members) {
      auto j = nlohmann::ordered_json::parse("{" + std::string(members) + "}");
      std::lock_guard lock(mu_);
      access_.push_back(std::move(j));
    });
    ASSERT_TRUE(engine_->Start());
    engine_->ApplyConfiguration(std::move(routes));
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
  }
  uint16_t web() { return engine_->Port("web"); }

  TestBackend backend_{"one"};
  std::unique_ptr<Server> engine_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<nlohmann::ordered_json> access_;
};

TEST_F(ProxyTest, ForwardsWithRewrittenPathAndHeaders) {
  StartEngine(BaseConfig(), Routes(backend_.url()));
  Client c(web());
  http::fields h;
  h.set("X-Remove-Me", "secret");
  h.set("X-Forwarded-For", "10.1.1.1");
  h.set("uber-trace-id", "abc:def:0:1");
  h.set("Connection", "keep-alive, X-Conn-Only");
  h.set("X-Conn-Only", "x");
  auto res = c.Get("/svc/echo/a?q=1", h);
  ASSERT_EQ(res.result_int(), 200);
  const std::string& body = res.body();
  EXPECT_NE(body.find("path=/echo/a?q=1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-Prefix: /svc/\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-For: 10.1.1.1, 127.0.0.1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-Host: front.test\n"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Forwarded-Proto: http\n"), std::string::npos) << body;
  EXPECT_NE(body.find("Host: front.test\n"), std::string::npos) << body;  // passHostHeader
  EXPECT_NE(body.find("X-Added: yes\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("X-Remove-Me"), std::string::npos) << body;
  EXPECT_EQ(body.find("X-Conn-Only"), std::string::npos) << body;  // named in Connection
  // A child span in the caller's trace, the caller's span as parent.
  EXPECT_NE(body.find("uber-trace-id: abc:"), std::string::npos) << body;
  EXPECT_NE(body.find(":def:1\n"), std::string::npos) << body;
  // Hop-by-hop headers of the answer do not reach the client.
  EXPECT_EQ(res.find("X-Private"), res.end());

  res = c.Get("/old/x/y");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_NE(res.body().find("path=/echo/new/x/y\n"), std::string::npos) << res.body();
  EXPECT_NE(res.body().find("X-Replaced-Path: /old/x/y\n"), std::string::npos) << res.body();

  // Without a trace header one is created.
  res = c.Get("/echo");
  EXPECT_NE(res.body().find(":0:0\n"), std::string::npos) << res.body();
}

// Each Connection line names fields of its hop alone, the second as the
// first: neither the client's nor the backend's reach the other side.
TEST_F(ProxyTest, EveryConnectionLineNamesHopByHopFields) {
  StartEngine(BaseConfig(), Routes(backend_.url()));
  Client c(web());
  const std::string request =
      "GET /echo HTTP/1.1\r\nHost: front.test\r\nConnection: keep-alive, X-One\r\nX-One: 1\r\n"
      "Connection: X-Two\r\nX-Two: 2\r\nX-Three: 3\r\n\r\n";
  asio::write(c.socket(), asio::buffer(request));
  http::response_parser<http::string_body> p;
  http::read(c.socket(), c.buffer(), p);
  auto res = p.release();
  ASSERT_EQ(res.result_int(), 200);
  const std::string& body = res.body();
  EXPECT_EQ(body.find("X-One"), std::string::npos) << body;
  EXPECT_EQ(body.find("X-Two"), std::string::npos) << body;
  EXPECT_NE(body.find("X-Three: 3\n"), std::string::npos) << body;
  EXPECT_EQ(res.find("X-Private"), res.end());
  EXPECT_EQ(res.find("X-Private-Two"), res.end());
}

TEST_F(ProxyTest, ErrorStatuses) {
  GlobalConfig g = BaseConfig();
  g.forwardingTimeouts.responseHeaderTimeout = 200ms;
  Configuration routes = Routes(backend_.url());
  routes.frontends["slow"] = routes.frontends["plain"];
  routes.frontends["slow"].routes["match"].rule = "PathPrefix: /slow/";
  routes.frontends["slow"].priority = 100;
  StartEngine(g, routes);
  struct Case {
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"/empty", 503},       // backend without servers
      {"/refused", 502},     // nothing listens
      {"/slow/2000", 504},   // no response header in time
      {"/plain", 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    Client c(web());
    EXPECT_EQ(c.Get(tc.target).result_int(), tc.status);
  }
  // An entry point no frontend listens on: 404.
  Client api(engine_->Port("api"));
  auto res = api.Get("/nothing-here");
  EXPECT_EQ(res.result_int(), 404);
  EXPECT_EQ(res.body(), "404 page not found\n");
}

// One of two servers refuses connections: with retries on, every request
// reaches the other one, and the access log counts the retry.
TEST_F(ProxyTest, RetryMovesToTheNextServer) {
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "retry on" : "retry off");
    GlobalConfig g = BaseConfig();
    if (retry) g.retry.emplace().attempts = 2;
    g.accessLog.emplace();
    g.accessLog->fields.defaultMode = "keep";
    Configuration routes = Routes(backend_.url());
    routes.backends["svc"].servers["s2"] = routes.backends["refused"].servers["s"];
    StartEngine(g, routes);
    int ok = 0;
    for (int i = 0; i < 4; ++i) ok += Client(web()).Get("/plain").result_int() == 200;
    engine_->Stop();
    engine_.reset();
    if (retry) {
      EXPECT_EQ(ok, 4);
      std::lock_guard lock(mu_);
      int retried = 0;
      for (const auto& j : access_) retried += j.value("RetryAttempts", 0);
      EXPECT_GE(retried, 1);
    } else {
      EXPECT_EQ(ok, 2);
    }
    std::lock_guard lock(mu_);
    access_.clear();
  }
}

TEST_F(ProxyTest, KeepAliveReusesUpstreamConnections) {
  StartEngine(BaseConfig(), Routes(backend_.url()));
  Client c(web());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(c.Get("/plain").result_int(), 200);
  EXPECT_EQ(backend_.connections(), 1);
}

// A keep-alive connection waits for its next request without a buffer of
// its own; whatever way the next bytes come, none of them is lost.
TEST_F(ProxyTest, KeepAliveConnectionsServeWhateverWayTheNextRequestComes) {
  StartEngine(BaseConfig(), Routes(backend_.url()));
  const std::string get = "GET /echo/a HTTP/1.1\r\nHost: front.test\r\n\r\n";
  const std::string post = "POST /echo/b HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // written one after the other, with a pause between
    int answers;
    std::chrono::milliseconds pause = 120ms;  // past a sweep of the engine's deadlines
  };
  const std::vector<Case> cases = {
      {"pipelined in one write", {get + post + get}, 3},
      {"head split over writes", {get, "GET /echo/c HTTP/1.1\r\nHo", "st: front.test\r\n\r\n"}, 2},
      {"body after a pause", {get, post.substr(0, post.size() - 5), "hello"}, 2},
      {"next request after the connection went idle", {get, get, post}, 3},
      // Long enough for the connection to wait outside its coroutine, twice.
      {"next request after the connection parked", {get, get, post}, 3, 400ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(web());
    for (const auto& w : tc.writes) {
      asio::write(c.socket(), asio::buffer(w));
      std::this_thread::sleep_for(tc.pause);
    }
    for (int i = 0; i < tc.answers; ++i) {
      http::response_parser<http::string_body> p;
      beast::error_code ec;
      http::read(c.socket(), c.buffer(), p, ec);
      ASSERT_FALSE(ec) << "answer " << i << ": " << ec.message();
      EXPECT_EQ(p.get().result_int(), 200);
      EXPECT_TRUE(p.get().keep_alive());
    }
    // And the connection carries one more.
    EXPECT_EQ(c.Get("/echo/d").result_int(), 200);
  }
}

TEST_F(ProxyTest, WeightedRoundRobinSpreadsRequests) {
  TestBackend two("two");
  Configuration routes = Routes(backend_.url(), two.url());
  routes.backends["svc"].servers["s2"].weight = 3;
  StartEngine(BaseConfig(), routes);
  Client c(web());
  int ones = 0, twos = 0;
  for (int i = 0; i < 40; ++i) {
    auto body = c.Get("/x").body();
    (body == "one" ? ones : twos)++;
  }
  EXPECT_EQ(ones, 10);
  EXPECT_EQ(twos, 30);
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

TEST_F(ProxyTest, StreamsOneGibibyteEachWayWithFlatMemory) {
  StartEngine(BaseConfig(), Routes(backend_.url()));
  constexpr uint64_t kSize = 1ull << 30;
  long rss_before = RssKiB();

  // Download: chunked from the origin, read here piece by piece.
  {
    Client c(web());
    http::request<http::empty_body> req{http::verb::get, "/download/" + std::to_string(kSize), 11};
    req.set(http::field::host, "front.test");
    http::write(c.socket(), req);
    http::response_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    http::read_header(c.socket(), c.buffer(), p);
    ASSERT_EQ(p.get().result_int(), 200);
    std::vector<char> buf(256 * 1024);
    uint64_t got = 0;
    bool same = true;
    while (!p.is_done()) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      beast::error_code ec;
      http::read(c.socket(), c.buffer(), p, ec);
      ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
      size_t n = buf.size() - p.get().body().size;
      // Spot-check the content at the start of every piece.
      if (n > 0 && buf[0] != StreamByte(got)) same = false;
      got += n;
    }
    EXPECT_EQ(got, kSize);
    EXPECT_TRUE(same);
  }
  // Upload: a generated chunked body, counted and summed by the origin.
  {
    Client c(web());
    http::request<http::buffer_body> req{http::verb::post, "/upload", 11};
    req.set(http::field::host, "front.test");
    req.set(http::field::expect, "100-continue");
    req.chunked(true);
    http::request_serializer<http::buffer_body> sr{req};
    http::write_header(c.socket(), sr);
    // The engine answers 100 Continue itself before the body flows.
    http::response_parser<http::empty_body> cont;
    http::read_header(c.socket(), c.buffer(), cont);
    ASSERT_EQ(cont.get().result_int(), 100);
    std::vector<char> buf(256 * 1024);
    uint64_t sent = 0, sum = 0;
    while (sent < kSize) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), kSize - sent));
      testing::FillStream(buf.data(), sent, n);
      sum = testing::Checksum(sum, buf.data(), n);
      sent += n;
      req.body().data = buf.data();
      req.body().size = n;
      req.body().more = true;
      beast::error_code ec;
      http::write(c.socket(), sr, ec);
      ASSERT_TRUE(!ec || ec == http::error::need_buffer) << ec.message();
    }
    req.body().data = nullptr;
    req.body().size = 0;
    req.body().more = false;
    http::write(c.socket(), sr);
    http::response<http::string_body> res;
    http::read(c.socket(), c.buffer(), res);
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), std::to_string(kSize) + " " + std::to_string(sum));
  }
  // Neither body was held in memory: growth stays far below the 1 GiB moved.
  EXPECT_LT(RssKiB() - rss_before, 64 * 1024);
}

// A route folder whose files are replaced whole, so a watcher never reads
// one half written.
class RouteDir : public testing::Scratch {
 public:
  void Write(const std::string& name, const std::string& text) const {
    const std::string tmp = Path(name + ".tmp");
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, Path(name));
  }
};

std::string RouteFile(const std::string& backend_url) {
  return "[frontends.f]\n entryPoints = [\"web\"]\n backend = \"b\"\n [frontends.f.routes.r]\n"
         "  rule = \"PathPrefix: /\"\n[backends.b.servers.s]\n url = \"" + backend_url + "\"\n";
}

TEST_F(ProxyTest, RouteFileChangeAppliesWhileRequestsRun) {
  RouteDir dir;
  std::filesystem::create_directories(dir.Path() + "/local");
  dir.Write("local/a.toml", RouteFile(backend_.url()));
  TestBackend two("two");
  engine_ = std::make_unique<Server>(BaseConfig(dir.Path()), Server::Options{.threads = 2});
  std::atomic<int> applied{0};
  engine_->AddConfigListener([&](const Configuration&) { ++applied; });
  ASSERT_TRUE(engine_->Start());
  ASSERT_TRUE(Eventually([&] { return applied.load() == 1; }));

  // Requests run all along; every one must succeed, from one backend or the other.
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, seen_two{0};
  std::thread load([&] {
    Client c(web());
    while (!done) {
      auto res = c.Get("/x");
      if (res.result_int() != 200) ++failures;
      if (res.body() == "two") ++seen_two;
    }
  });
  // A broken file is skipped with a warning: the change beside it applies.
  dir.Write("broken.toml", "[frontends.f\n");
  dir.Write("local/a.toml", RouteFile(two.url()));
  EXPECT_TRUE(Eventually([&] { return seen_two.load() > 0; }));
  done = true;
  load.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(applied.load(), 2);
}

TEST_F(ProxyTest, GracefulStopFinishesRequestsInFlight) {
  StartEngine(BaseConfig(), Routes(backend_.url()));
  uint16_t port = web();
  Client idle(port);
  ASSERT_EQ(idle.Get("/x").result_int(), 200);
  std::this_thread::sleep_for(300ms);  // it waits parked, outside any coroutine
  auto slow = std::async(std::launch::async, [port] {
    Client c(port);
    return c.Get("/slow/500").result_int();
  });
  ASSERT_TRUE(Eventually([&] { return backend_.requests() >= 2; }));  // the slow request reached the origin
  engine_->Stop();
  EXPECT_EQ(slow.get(), 200);
  // The idle keep-alive connection was closed, and nothing listens any more.
  beast::error_code ec;
  http::request<http::string_body> req{http::verb::get, "/x", 11};
  http::write(idle.socket(), req, ec);
  http::response<http::string_body> res;
  if (!ec) http::read(idle.socket(), idle.buffer(), res, ec);
  EXPECT_TRUE(ec);
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
  engine_.reset();
}

TEST_F(ProxyTest, ApiPingAndInternalRoutes) {
  engine_ = std::make_unique<Server>(BaseConfig(), Server::Options{.threads = 1});
  InternalRouter* router = engine_->InternalRouterOf("api");
  ASSERT_NE(router, nullptr);
  router->Handle({"GET"}, "/router/api/v1/system/ping", [](const ApiRequest&, ApiResponse& res) {
    res.body = "OK";
  });
  router->Handle({"PUT"}, "/router/api/v1/items/{id}", [](const ApiRequest& req, ApiResponse& res) {
    res.status = 201;
    res.body = req.params.at("id") + ":" + req.body;
  });
  ASSERT_TRUE(engine_->Start());
  auto cfg = ParseRouteFile(R"(
[frontends.f]
  entryPoints = ["web"]
  backend = "b"
  [frontends.f.routes.r]
    rule = "PathPrefix: /"
[backends.b.servers.s]
  url = "http://127.0.0.1:1"
)");
  engine_->ApplyConfiguration(*cfg);
  Client c(engine_->Port("api"));
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {http::verb::get, "/ping", 200, "OK"},
      {http::verb::head, "/ping", 200, ""},
      {http::verb::get, "/router/api/v1/system/ping", 200, "OK"},
      {http::verb::head, "/router/api/v1/system/ping", 200, ""},  // the GET route, without the body
      {http::verb::head, "/router/api/v1/items/7", 405, ""},        // no GET route there
      {http::verb::put, "/router/api/v1/items/7", 201, "7:payload"},
      {http::verb::get, "/api/providers/file",
       200,
       R"({"backends":{"b":{"servers":{"s":{"url":"http://127.0.0.1:1","weight":1}},"loadBalancer":{"method":"wrr"}}},)"
       R"("frontends":{"f":{"entryPoints":["web"],"backend":"b","routes":{"r":{"rule":"PathPrefix: /"}},)"
       R"("passHostHeader":true,"priority":0,"basicAuth":null}}})"},
      {http::verb::get, "/api/providers/docker", 404, "404 page not found\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    http::request<http::string_body> req{tc.method, tc.target, 11};
    if (tc.method == http::verb::put) req.body() = "payload";
    auto res = c.Send(std::move(req));
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.body);
  }
  {
    auto head = c.Send(http::request<http::string_body>{http::verb::head, "/router/api/v1/system/ping", 11});
    EXPECT_EQ(head[http::field::content_length], "2");  // GET's "OK"
  }
  auto api = nlohmann::json::parse(c.Get("/api").body());
  EXPECT_TRUE(api["file"].contains("frontends"));
  auto health = nlohmann::json::parse(c.Get("/health").body());
  EXPECT_EQ(health["pid"], ::getpid());
}

TEST_F(ProxyTest, AccessLogFollowsFieldSelection) {
  GlobalConfig g = BaseConfig();
  g.accessLog.emplace();
  ASSERT_TRUE(DecodeGlobalConfig(R"(
[accessLog.fields]
  defaultMode = "drop"
  [accessLog.fields.names]
    "DownstreamStatus" = "keep"
    "RequestPath" = "keep"
    "FrontendName" = "keep"
  [accessLog.fields.headers]
    defaultMode = "drop"
    [accessLog.fields.headers.names]
      "User-Agent" = "keep"
      "Authorization" = "redact"
)", g));
  CompleteGlobalConfig(g);
  StartEngine(g, Routes(backend_.url()));
  Client c(web());
  http::fields h;
  h.set("User-Agent", "ua/1");
  h.set("Authorization", "Bearer x");
  h.set("Accept", "*/*");
  ASSERT_EQ(c.Get("/svc/q?x=1", h).result_int(), 200);
  ASSERT_EQ(c.Get("/empty").result_int(), 503);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return access_.size() == 2;
  }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(access_[0]["DownstreamStatus"], 200);
    EXPECT_EQ(access_[0]["FrontendName"], "strip");
    EXPECT_EQ(access_[0]["RequestPath"], "/svc/q?x=1");
    EXPECT_EQ(access_[0]["request_User-Agent"], "ua/1");
    EXPECT_EQ(access_[0]["request_Authorization"], "REDACTED");
    EXPECT_FALSE(access_[0].contains("request_Accept"));
    EXPECT_FALSE(access_[0].contains("Duration"));
    EXPECT_EQ(access_[1]["DownstreamStatus"], 503);
  }
  // Verbose at run time: every field but the dropped ones.
  AccessLogFields verbose;
  verbose.defaultMode = "keep";
  verbose.names["ClientHost"] = "drop";
  verbose.headers.defaultMode = "drop";
  engine_->SetAccessLogFields(verbose);
  ASSERT_EQ(c.Get("/svc/q").result_int(), 200);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return access_.size() == 3;
  }));
  std::lock_guard lock(mu_);
  EXPECT_TRUE(access_[2].contains("Duration"));
  EXPECT_TRUE(access_[2].contains("StartUTC"));
  EXPECT_FALSE(access_[2].contains("ClientHost"));
  EXPECT_FALSE(access_[2].contains("request_User-Agent"));
}

}  // namespace
}  // namespace zv::platform::gantry

namespace zv::platform::gantry {
namespace {

// Entry-point addresses that cannot be served fail the start with a clear
// error, a port already held by another listener (even one that shares it
// through SO_REUSEPORT, as a second engine would) included.
TEST(StartTest, RefusesPortsItCannotOwn) {
  asio::io_context ioc;
  tcp::acceptor holder(ioc);
  holder.open(tcp::v4());
  int one = 1;
  ASSERT_EQ(::setsockopt(holder.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  holder.bind({asio::ip::make_address("127.0.0.1"), 0});
  holder.listen();
  const std::string held = std::to_string(holder.local_endpoint().port());
  struct Case {
    const char* name;
    std::string web, api;
    const char* error;  // in the message
  };
  const Case cases[] = {
      {"port above 65535", "127.0.0.1:99999", "127.0.0.1:0", "not in 1-65535"},
      {"negative port", "127.0.0.1:-1", "127.0.0.1:0", "not in 1-65535"},
      {"not a number", "127.0.0.1:http", "127.0.0.1:0", "not in 1-65535"},
      {"no port", "127.0.0.1", "127.0.0.1:0", "bad address"},
      {"two entry points on one port", "127.0.0.1:" + held, ":" + held, "both use port"},
      {"held by another listener", "127.0.0.1:" + held, "127.0.0.1:0", "already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig g;
    g.entryPoints["web"].address = c.web;
    g.entryPoints["api"].address = c.api;
    CompleteGlobalConfig(g);
    Server engine(std::move(g), Server::Options{.threads = 2});
    auto st = engine.Start();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
  }
}

}  // namespace
}  // namespace zv::platform::gantry
