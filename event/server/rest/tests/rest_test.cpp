#include "event/server/rest/rest.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>

#include "commons/log/logger.h"
#include "commons/sysconfig/testing/product_home.h"
#include "event/config/config.h"
#include "event/utils/tracing/tracing.h"
#include "platform/http/client/client.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/http/testing/recorder.h"

namespace zv::event::server::rest {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace models = accessclient::models;
using commons::sysconfig::testing::TempProductHome;
using platform::testing::Eventually;

// Two tokens: "admin" (an administrator) and "user" (not one).
class FakeFacade final : public auth::AccessAuthFacade {
 public:
  Result<bool> IsAdmin(const zv::Context&, const std::string&, bool, const std::vector<std::string>&) override {
    return false;
  }
  Result<models::VerifyResult> VerifyToken(const zv::Context&, std::string_view token) override {
    models::VerifyResult r;
    models::JwtAccessToken t;
    if (token == "admin") {
      t.ClaimsSet = {{"sub", "x/users/root"}, {"scp", "applied-permissions/admin"}};
    } else if (token == "user") {
      t.ClaimsSet = {{"sub", "x/users/alice"}, {"scp", "applied-permissions/user"}};
    } else {
      r.VerificationError = Error("invalid token");
      return r;
    }
    r.Token = t;
    return r;
  }
};

class RestServerTest : public testing::Test {
 protected:
  void Start(std::string_view yaml) {
    TempProductHome::Write(home_.ConfigFile(), yaml);
    auto holder = config::LoadHolder(zv::Context::Background(), home_.ConfigFile(), commons::log::NilLogger());
    ASSERT_TRUE(holder) << holder.error().Text();
    auto home = commons::home::Create("event");
    ASSERT_TRUE(home);
    auto factory = config::NewLoggerFactory(**holder, **home, commons::log::NilLogger());
    ctx_ = appcontext::Create(zv::Context::Background(), *home, *holder,
                              utils::nodeinfo::NewHolder({"zvev", "inst-1"}, "node-1"),
                              utils::tracing::NewTracer("zvev", nullptr), factory);
    auth_ = std::make_shared<auth::AuthenticationService>(std::make_shared<FakeFacade>(), 60s,
                                                          commons::log::NilLogger());
    ctx_->SetJsonValidator(utils::jsonschema::NewJsonValidator(commons::log::NilLogger()).value());
    rest_ = NewRouterService(ctx_);
    auto addr = rest_->Listen(ctx_->Inner());
    ASSERT_TRUE(addr) << addr.error().Text();
    port_ = addr->port;
    ASSERT_TRUE(rest_->Serve(ctx_->Inner(), auth_));
  }
  void TearDown() override {
    if (rest_) {
      EXPECT_TRUE(rest_->Close());
    }
    if (ctx_) (void)ctx_->Close();
  }
  http::ClientResponse Do(std::string method, std::string path, std::string token = "") {
    http::Client c({});
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    auto r = c.Do(zv::Context::Background(), std::move(req));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : http::ClientResponse{};
  }
  std::string RequestLog() { return TempProductHome::Read(home_.Dir() + "/var/log/event-request.log"); }

  TempProductHome home_;
  appcontext::ContextPtr ctx_;
  std::shared_ptr<auth::AuthenticationService> auth_;
  std::shared_ptr<RouterService> rest_;
  int port_ = 0;
};

TEST_F(RestServerTest, EveryAnswerCarriesTheHeadersAndIsLoggedRedirectsAreNot) {
  Start("shared:\n  node:\n    id: node-1\nevent:\n  port: 0\n");
  struct Case {
    std::string method;
    std::string path;
    std::string token;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/nothing", "", 404, "404 page not found"},
      {"DELETE", "/api/v1/metrics", "", 405, "405 method not allowed"},
      {"GET", "/api/v1/metrics", "admin", 200, ""},
      {"GET", "/api/v1/system/ping", "", 200, "OK"},
      {"GET", "/api/v1/metrics", "user", 403, R"({"errors":[{"message":"Bearer authentication is required","status":403}]})"},
      {"GET", "/debug/pprof/", "admin", 404, "404 page not found"},  // profiling is off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Do(c.method, c.path, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Server"), "Zorvik Event/1.1.1 (revision: dc48eb203d, build date: 2020-09-08T18:18:58Z)");
    EXPECT_EQ(r.headers.Get("X-Zorvik-Service-Id"), "zvev@inst-1");
    EXPECT_TRUE(Eventually([&] {
      return RequestLog().find("|" + c.method + "|" + c.path + "|" + std::to_string(c.status) + "|") !=
             std::string::npos;
    }, 20s)) << RequestLog();
  }
  auto r = Do("GET", "/api/v1/metrics/", "admin");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "../metrics");  // relative: a proxy's prefix stays
  EXPECT_EQ(r.headers.Get("Server"), "");
  EXPECT_EQ(RequestLog().find("/api/v1/metrics/|"), std::string::npos);
}

TEST_F(RestServerTest, MetricsFollowTheSwitchAndTheExclusions) {
  Start("shared:\n  node:\n    id: node-1\nevent:\n  port: 0\n  metrics:\n    enabled: true\n    exclude: [sys_load]\n");
  auto r = Do("GET", "/api/v1/metrics", "admin");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("sys_cpu"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("sys_load"), std::string::npos);
  EXPECT_EQ(Do("GET", "/api/v1/metrics", "").status, 401);
}

TEST_F(RestServerTest, ProfilesNeedAnAdministrator) {
  Start("shared:\n  node:\n    id: node-1\nevent:\n  port: 0\n  profiling:\n    enabled: true\n");
  EXPECT_EQ(Do("GET", "/debug/pprof/goroutine", "").status, 401);
  EXPECT_EQ(Do("GET", "/debug/pprof/goroutine", "user").status, 403);
  auto r = Do("GET", "/debug/pprof/goroutine", "admin");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("\x1f\x8b")) << "a gzip'd profile";
  EXPECT_EQ(Do("GET", "/debug/pprof/profile?seconds=0", "admin").status, 400);
}

TEST_F(RestServerTest, AHandlerThatThrowsIsAnswered500AndLoggedSo) {
  Start("shared:\n  node:\n    id: node-1\nevent:\n  port: 0\n");
  http::Router router;
  for (auto& m : GlobalMiddlewares(ctx_)) router.Use(std::move(m));
  router.Handle("GET", "/boom", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); });
  http::Request req = http::testing::MakeRequest("GET", "/boom");
  req.SetPeer("127.0.0.1:1", "127.0.0.1:2", false);
  http::testing::ResponseRecorder w;
  router.Serve(w, req);
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_TRUE(w.Body().starts_with(R"({"errors":[{"message":"Unique error code: )")) << w.Body();
  EXPECT_NE(w.Body().find(R"(","status":500}]})"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return RequestLog().find("|GET|/boom|500|") != std::string::npos; }, 20s));
}

// The port of a socket's own end (`peer` false) or of its peer, or -1.
int PortOf(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return rc == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : -1;
}

// The connection the server accepted for `client`: the socket of this
// process whose own port is the server's and whose peer is the client.
int AcceptedFor(int server_port, int client_fd) {
  const int client_port = PortOf(client_fd, false);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    if (fd != client_fd && PortOf(fd, false) == server_port && PortOf(fd, true) == client_port) return fd;
  }
  return -1;
}

TEST_F(RestServerTest, AcceptedConnectionsKeepAliveEveryThreeMinutes) {
  Start("shared:\n  node:\n    id: node-1\nevent:\n  port: 0\n");
  http::testing::RawConn conn(port_);
  conn.Send("GET /api/v1/system/ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(conn.ReadResponse().starts_with("HTTP/1.1 200 "));
  const int fd = AcceptedFor(port_, conn.NativeHandle());
  ASSERT_GE(fd, 0);
  struct Option {
    int level, name, want;
  };
  for (const Option& o : {Option{SOL_SOCKET, SO_KEEPALIVE, 1}, Option{IPPROTO_TCP, TCP_KEEPIDLE, 180},
                          Option{IPPROTO_TCP, TCP_KEEPINTVL, 180}}) {
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(::getsockopt(fd, o.level, o.name, &v, &len), 0);
    EXPECT_EQ(v, o.want) << o.name;
  }
}

// Transactions are named after the routes mounted, profiles included.
TEST_F(RestServerTest, TransactionNamesComeFromTheMountedRoutes) {
  Start("shared:\n  node:\n    id: node-1\nevent:\n  port: 0\n  profiling:\n    enabled: true\n");
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/system/ping", "GET /api/v1/system/ping"},
      {"/api/v1/system/service_id", "GET /api/v1/system/service_id"},
      {"/api/v1/system/support/bundle/b1", "GET /api/v1/system/support/bundle"},
      {"/api/v1/metrics", "GET /api/v1/metrics"},
      {"/debug/pprof/heap", "GET /debug/pprof"},
      {"/api/v1/system/", "GET UNMAPPED_ENDPOINT"},
      {"/api/v1/nothing", "GET UNMAPPED_ENDPOINT"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(rest_->TransactionName("GET", path), want) << path;
}

}  // namespace
}  // namespace zv::event::server::rest
