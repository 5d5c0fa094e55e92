// The metadata HTTP front over recorded requests: golden request-log lines,
// the recovery of a failing handler, 405, the guarded profiling routes, and
// serving on a real port until Close.
#include "metadata/services/httpserver/router_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/services/auth/testing/fake_access.h"
#include "platform/http/testing/recorder.h"
#include "platform/testing/sync.h"

namespace zv::metadata::services::httpserver {
namespace {

using namespace std::chrono_literals;
using base::db::testing::FixedConfigBearer;
using base::db::testing::RecordingLoggerBearer;

// 2024-03-05T06:07:08.009Z
const auto kNow = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 6h + 7min + 8s + 9ms;

class FixedServerBearer final : public server::ServerBearer {
 public:
  Status Close() override { return Ok(); }
  std::string GetNodeSharedId() const override { return "node-1"; }
  std::int64_t GetNodeUniqueId() const override { return 1; }
  util::jobs::Time GetServerStartTime() const override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  util::serviceid::ServiceId GetServiceId() const override { return util::serviceid::ServiceId(1, "abc"); }
};

class RouterServiceTest : public ::testing::Test {
 protected:
  // `guard_now` false: the profiling guard is handed over afterwards, as
  // the program's wiring does once its authorization service exists.
  void Build(bool profiling, bool guard_now = true) {
    model::Config c;
    c.Port = 8086;
    c.Profiling.Enabled = profiling;
    c.TokenCache.Timeout = 60s;
    AppContainer::Bearers b;
    b.logger = loggers_;
    b.config = std::make_shared<FixedConfigBearer>(c, "");
    container_ = std::make_shared<AppContainer>(zv::Context::Background(), b);
    access_->tokens->claims["alice"] = {{"sub", "zvau@01/users/alice"}, {"scp", "applied-permissions/user"}};
    access_->tokens->claims["zvdp"] = {{"sub", "zvdp@inst"}, {"scp", ""}};
    access_->tokens->claims["root"] = {{"sub", "zvau@01/users/root"}, {"scp", "applied-permissions/admin"}};
    auth_ = auth::NewAuthorizationService(*container_, access_, util::serviceid::ServiceId(1, "abc"));
    RouterServiceOptions o;
    if (guard_now) o.auth = auth_;
    o.now = [] { return kNow; };
    o.version = "7.1.0";
    o.address = "127.0.0.1:0";
    service_ = std::make_unique<RouterService>(*container_, std::make_shared<FixedServerBearer>(), o);
    auto& e = service_->Engine();
    auto g = e.Group("/api/v1", auth_->AuthOptional());
    g.Handle("GET", "/packages", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("[]"); });
    g.Handle("GET", "/silent", [](http::ResponseWriter&, http::Request&) {});
    g.Handle("GET", "/boom", [](http::ResponseWriter&, http::Request&) -> void {
      throw std::runtime_error("index out of range");
    });
  }

  struct Answer {
    int status;
    std::string body;
    std::string server;
  };
  Answer Call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Header h;
    for (auto& [k, v] : headers) h.Add(k, v);
    auto r = http::testing::MakeRequest(std::move(method), std::move(target), h);
    r.SetPeer("10.1.2.3:5555", "127.0.0.1:8086", false);
    http::testing::ResponseRecorder w;
    service_->Engine().Serve(w, r);
    return {w.StatusCode(), w.Body(), w.Headers().Get("Server")};
  }
  // The request-log lines (the only lines with eleven fields).
  std::vector<std::string> RequestLines() const {
    std::vector<std::string> out;
    for (const auto& l : loggers_->logger->Lines()) {
      if (std::count(l.begin(), l.end(), '|') >= 10) out.push_back(l);
    }
    return out;
  }
  static std::string Cut(const std::string& line, int from_field) {
    std::size_t at = 0;
    for (int i = 0; i < from_field; ++i) at = line.find('|', at) + 1;
    return line.substr(at);
  }

  std::shared_ptr<RecordingLoggerBearer> loggers_ = std::make_shared<RecordingLoggerBearer>();
  std::shared_ptr<AppContainer> container_;
  std::shared_ptr<auth::testing::FakeClient> access_ = std::make_shared<auth::testing::FakeClient>();
  std::shared_ptr<auth::AuthorizationService> auth_;
  std::unique_ptr<RouterService> service_;
};

TEST_F(RouterServiceTest, GoldenRequestLogLines) {
  Build(false);
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string tail;  // from the user field on
  };
  const Case cases[] = {
      {"GET", "/api/v1/packages", {}, "anonymous|GET|/api/v1/packages|200|2|0|0|"},
      {"GET", "/api/v1/packages?x=1", {{"User-Agent", "curl/8"}}, "anonymous|GET|/api/v1/packages?x=1|200|2|0|0|curl/8"},
      {"GET", "/api/v1/packages", {{"Authorization", "Bearer alice"}}, "alice|GET|/api/v1/packages|200|2|0|0|"},
      {"GET", "/api/v1/packages", {{"Authorization", "Bearer zvdp"}}, "zvdp@inst|GET|/api/v1/packages|200|2|0|0|"},
      {"GET", "/api/v1/silent", {}, "anonymous|GET|/api/v1/silent|200|-1|0|0|"},
      {"GET", "/api/v1/packages", {{"User-Agent", "evil\n2024-01-01|forged"}},
       "anonymous|GET|/api/v1/packages|200|2|0|0|evil\\n2024-01-01|forged"},
      {"GET", "/api/v1/%0Ainjected", {}, "anonymous|GET|/api/v1/\\ninjected|404|18|0|0|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto before = RequestLines().size();
    auto a = Call(c.method, c.target, c.headers);
    EXPECT_EQ(a.server, "Zorvik Metadata/7.1.0");
    auto lines = RequestLines();
    ASSERT_EQ(lines.size(), before + 1);
    const auto& line = lines.back();
    EXPECT_TRUE(line.starts_with("2024-03-05T06:07:08.009Z|")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(Cut(line, 2).substr(0, 9), "10.1.2.3|") << line;
    EXPECT_EQ(Cut(line, 3), c.tail);
    EXPECT_FALSE(Cut(line, 1).starts_with("|")) << "a trace id is logged: " << line;
  }
}

TEST_F(RouterServiceTest, ForwardedClientAddresses) {
  Build(false);
  Call("GET", "/api/v1/packages", {{"X-Forwarded-For", " 192.0.2.7 , 10.0.0.1"}});
  EXPECT_EQ(Cut(RequestLines().back(), 2).substr(0, 10), "192.0.2.7|");
  Call("GET", "/api/v1/packages", {{"X-Real-Ip", "192.0.2.8"}});
  EXPECT_EQ(Cut(RequestLines().back(), 2).substr(0, 10), "192.0.2.8|");
}

TEST_F(RouterServiceTest, FailingHandlerIsAnswered500WithItsCode) {
  Build(false);
  auto a = Call("GET", "/api/v1/boom");
  ASSERT_EQ(a.status, 500);
  auto body = nlohmann::json::parse(a.body);
  EXPECT_EQ(body["cause"], "Unexpected Error!");
  const std::string code = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(kNow.time_since_epoch()).count());
  EXPECT_EQ(body["message"], "Unique error code: " + code + ", Time: 2024-03-05 06:07:08.009000000 +0000 UTC ");
  EXPECT_TRUE(loggers_->logger->Has("error [PANIC] [" + code + "] index out of range \nStacktrace: "));
  EXPECT_TRUE(Cut(RequestLines().back(), 3).starts_with("anonymous|GET|/api/v1/boom|500|"));
}

TEST_F(RouterServiceTest, MethodNotAllowedAndUnknownRoutes) {
  Build(false);
  EXPECT_EQ(Call("POST", "/api/v1/packages").status, 405);
  EXPECT_EQ(Call("GET", "/debug/pprof/").status, 404);  // profiling is off
}

TEST_F(RouterServiceTest, ProfilesNeedAnAdministrator) {
  for (bool guard_now : {true, false}) {
    SCOPED_TRACE(guard_now ? "guard at construction" : "guard handed over later");
    Build(true, guard_now);
    if (!guard_now) {
      service_->ServeProfiling(*auth_);
      service_->ServeProfiling(*auth_);  // once only
    }
    EXPECT_EQ(Call("GET", "/debug/pprof/").status, 401);
    EXPECT_EQ(Call("GET", "/debug/pprof/", {{"Authorization", "Bearer alice"}}).status, 401);
    auto a = Call("GET", "/debug/pprof/", {{"Authorization", "Bearer root"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("goroutine"), std::string::npos);
  }
}

TEST_F(RouterServiceTest, MetricNames) {
  Build(false);
  service_->SetNewRelicMetricsEndpoints({"/api/v1/packages/:pkgid", "/api/v1/packages/count", "/:name", "/x/*rest"});
  EXPECT_EQ(service_->MetricName("GET", "/api/v1/packages/count/9"), "GET /api/v1/packages/count");
  EXPECT_EQ(service_->MetricName("GET", "/api/v1/packages/abc"), "GET /api/v1/packages");
  EXPECT_EQ(service_->MetricName("GET", "/x/y"), "GET /x");
  EXPECT_EQ(service_->MetricName("GET", ""), "GET UNMAPPED_ENDPOINT");
  EXPECT_EQ(cleanRoutePathFromParameters("/:name"), "/");
  EXPECT_EQ(cleanRoutePathFromParameters("/api/v1/packages/:pkgid"), "/api/v1/packages");
}

// Sends one request on a new connection to 127.0.0.1:`port` and returns
// everything the server wrote until it closed.
std::string RawExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(RouterServiceTest, ServesUntilClosed) {
  Build(false);
  // Reports the keep-alive settings of the server's end of the connection.
  service_->Engine().Handle("GET", "/keepalive", [](http::ResponseWriter& w, http::Request&) {
    auto conn = w.Hijack();
    if (!conn) return;
    int on = 0, idle = 0, interval = 0;
    socklen_t len = sizeof(int);
    ::getsockopt((*conn)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    len = sizeof(int);
    ::getsockopt((*conn)->NativeHandle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    len = sizeof(int);
    ::getsockopt((*conn)->NativeHandle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
    const std::string body = std::to_string(on) + "," + std::to_string(idle) + "," + std::to_string(interval);
    (void)(*conn)->Write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
    (*conn)->Close();
  });
  std::thread run([&] { service_->Run(zv::Context::Background()); });
  platform::testing::Eventually([&] { return service_->Port() != 0; }, 60s);
  ASSERT_NE(service_->Port(), 0);
  EXPECT_TRUE(platform::testing::Eventually(
      [&] { return loggers_->logger->Has("Metadata (zvmt) service initialization completed in "); }, 60s));
  const std::string answer = RawExchange(service_->Port(), "GET /keepalive HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n1,180,180")) << answer;
  ASSERT_TRUE(service_->Close());
  run.join();
}

// Every field of a line: padded time parts, outside input escaped, the
// query after "?", sizes of any width and sign.
TEST(FormatRequestLogLine, WritesEveryField) {
  using std::chrono::sys_days;
  struct Case {
    RequestLogFields f;
    std::string want;
  };
  const auto at = [](std::chrono::year_month_day day, std::chrono::milliseconds in_day) {
    return std::chrono::system_clock::time_point(sys_days(day) + in_day);
  };
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  const Case cases[] = {
      {{at(year(2000) / month(1) / day(2), 3h + 4min + 5s + 6ms), "t1", "::1", "alice", "GET", "/a b", "q=\x01&r",
        503, -1, 123456789012, 0, "ua\x1b[31m"},
       "2000-01-02T03:04:05.006Z|t1|::1|alice|GET|/a b?q=\\x01&r|503|-1|123456789012|0|ua\\x1b[31m"},
      {{at(year(2026) / month(12) / day(31), 23h + 59min + 59s + 999ms), "", "", "", "POST", "/", "", 0, 0, -1,
        -42, ""},
       "2026-12-31T23:59:59.999Z||||POST|/|0|0|-1|-42|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRequestLogLine(c.f), c.want);
  }
}

}  // namespace
}  // namespace zv::metadata::services::httpserver
