#include "platform/http/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/gate.h"
#include "platform/http/testing/pki.h"
#include "platform/http/testing/raw_conn.h"

namespace zv::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Gate;

// A server with a router, started on an ephemeral loopback port.
class LocalServer {
 public:
  explicit LocalServer(Router& router, std::shared_ptr<const TlsServerOptions> tls = nullptr) {
    ServerOptions options;
    options.tls = std::move(tls);
    server_ = std::make_unique<Server>(options, router.AsHandler());
    if (!server_->Start()) throw std::runtime_error("server start failed");
  }
  ~LocalServer() { (void)server_->Stop(2s); }
  int Port() const { return server_->Port(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }

 private:
  std::unique_ptr<Server> server_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    router_.Handle("GET", "/echo", Echo);
    router_.Handle("POST", "/echo", Echo);
    router_.Handle("PUT", "/echo", Echo);
    router_.Handle("DELETE", "/echo", Echo);
    router_.Handle("HEAD", "/echo", Echo);
    router_.Handle("GET", "/peer", [](ResponseWriter& w, Request& r) { (void)w.Write(r.RemoteAddr()); });
    router_.Handle("GET", "/slow", [this](ResponseWriter& w, Request&) {
      release_.Wait(10s);
      (void)w.Write("late");
    });
    router_.Handle("GET", "/from", [](ResponseWriter& w, Request&) {
      w.Headers().Set("Location", "/to");
      w.WriteHeader(302);
    });
    router_.Handle("GET", "/to", [](ResponseWriter& w, Request&) { (void)w.Write("arrived"); });
    server_ = std::make_unique<LocalServer>(router_);
  }
  ~ClientTest() override { release_.Open(); }

  // Answers "METHOD|path?query|X-Test header|User-Agent|Content-Length or chunked|body".
  static void Echo(ResponseWriter& w, Request& r) {
    auto body = r.Body().ReadAll();
    auto length = r.ContentLength();
    w.Headers().Set("X-Reply", "yes");
    (void)w.Write(r.Method() + "|" + r.Target() + "|" + r.Headers().Get("X-Test") + "|" + r.Headers().Get("User-Agent") +
                  "|" + (length ? std::to_string(*length) : "chunked") + "|" + (body ? *body : "?"));
  }

  ClientOptions Options() const {
    ClientOptions o;
    o.base_url = server_->Base();
    return o;
  }

  Router router_;
  Gate release_;
  std::unique_ptr<LocalServer> server_;
};

TEST_F(ClientTest, Methods) {
  ClientOptions options = Options();
  options.default_headers.Set("User-Agent", "zv-test/1");
  options.default_headers.Set("X-Test", "default");
  Client client(options);
  struct Case {
    std::string method;
    std::string url;
    Header headers;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"GET", "/echo?a=1&b=%2F", {}, "", "GET|/echo?a=1&b=%2F|default|zv-test/1|0|"},
      {"GET", "echo", {{"X-Test", "mine"}}, "", "GET|/echo|mine|zv-test/1|0|"},
      {"POST", "/echo", {}, "payload", "POST|/echo|default|zv-test/1|7|payload"},
      {"POST", "/echo", {}, "", "POST|/echo|default|zv-test/1|0|"},
      {"PUT", server_->Base() + "/echo", {}, "x", "PUT|/echo|default|zv-test/1|1|x"},
      {"DELETE", "/echo", {}, "", "DELETE|/echo|default|zv-test/1|0|"},
      // A header value cannot smuggle a second field.
      {"GET", "/echo", {{"X-Test", "a\r\nX-Evil: 1"}}, "", "GET|/echo|a  X-Evil: 1|zv-test/1|0|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    ClientRequest req;
    req.method = c.method;
    req.url = c.url;
    req.headers = c.headers;
    req.body = c.body;
    auto resp = client.Do(zv::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want);
    EXPECT_EQ(resp->headers.Get("x-reply"), "yes");
  }
  ClientRequest head;
  head.method = "HEAD";
  head.url = "/echo";
  auto resp = client.Do(zv::Context::Background(), head);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
}

TEST_F(ClientTest, ErrorsNameTheCallAndItsKind) {
  Router nothing;
  int closed_port;
  {
    LocalServer gone(nothing);
    closed_port = gone.Port();
  }
  ClientOptions options = Options();
  options.timeout = 200ms;
  Client client(options);
  auto ctx = zv::Context::Background();

  auto refused = client.Get(ctx, "http://user:secret@127.0.0.1:" + std::to_string(closed_port) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kUnavailable));
  EXPECT_THAT(refused.error().Text(), HasSubstr("Get \"http://user:xxxxx@127.0.0.1:"));
  EXPECT_THAT(refused.error().Text(), Not(HasSubstr("secret")));

  auto slow = client.Get(ctx, "/slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrorKind::kDeadlineExceeded));

  auto [short_ctx, cancel] = zv::WithTimeout(ctx, 100ms);
  ClientRequest patient;
  patient.url = "/slow";
  patient.timeout = 10s;
  auto by_ctx = client.Do(short_ctx, patient);
  cancel();
  ASSERT_FALSE(by_ctx);
  EXPECT_TRUE(by_ctx.error().Is(zv::ContextDeadlineExceeded()));

  auto bad_scheme = client.Get(ctx, "file:///etc/passwd");
  ASSERT_FALSE(bad_scheme);
  EXPECT_TRUE(bad_scheme.error().Is(ErrorKind::kInvalidArgument));
}

TEST_F(ClientTest, CancelEndsABlockedCall) {
  Client client(Options());
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    ClientRequest r;
    r.url = "/slow";
    r.timeout = 30s;
    return client.Do(ctx, r);
  });
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(zv::ContextCanceled()));
  // The client is still usable afterwards.
  release_.Open();
  EXPECT_TRUE(client.Get(zv::Context::Background(), "/echo"));
}

TEST_F(ClientTest, StreamsUploadAndDownload) {
  router_.Handle("POST", "/sum", [](ResponseWriter& w, Request& r) {
    std::uint64_t total = 0, sum = 0;
    char buf[8192];
    while (true) {
      auto n = r.Body().Read(buf);
      if (!n || *n == 0) break;
      total += *n;
      for (std::size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
    }
    auto length = r.ContentLength();
    (void)w.Write((length ? "length " : "chunked ") + std::to_string(total) + " " + std::to_string(sum));
  });
  router_.Handle("GET", "/big", [](ResponseWriter& w, Request&) {
    std::string piece(100'000, 'q');
    for (int i = 0; i < 50; ++i) {
      (void)w.Write(piece);
      (void)w.Flush();
    }
  });
  Client client(Options());
  const std::uint64_t size = 3'000'000;
  std::uint64_t want_sum = 0;
  for (std::uint64_t i = 0; i < size; ++i) want_sum += i % 251;
  for (bool known_length : {false, true}) {
    std::uint64_t sent = 0;
    ClientRequest up;
    up.method = "POST";
    up.url = "/sum";
    if (known_length) up.body_length = size;
    up.body_source = [&](std::span<char> out) -> Result<std::size_t> {
      std::size_t n = std::min<std::uint64_t>({out.size(), size - sent, 7777});
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((sent + i) % 251);
      sent += n;
      return n;
    };
    auto resp = client.Do(zv::Context::Background(), up);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->body, (known_length ? "length " : "chunked ") + std::to_string(size) + " " + std::to_string(want_sum));
  }

  ClientRequest failing_source;
  failing_source.method = "POST";
  failing_source.url = "/sum";
  failing_source.body_source = [](std::span<char>) -> Result<std::size_t> { return Fail(Error("disk gone")); };
  auto failed_up = client.Do(zv::Context::Background(), failing_source);
  ASSERT_FALSE(failed_up) << failed_up->status << " " << failed_up->body;
  EXPECT_THAT(failed_up.error().Text(), HasSubstr("disk gone"));

  std::uint64_t received = 0;
  int chunks = 0;
  int status_seen = 0;
  ClientRequest down;
  down.url = "/big";
  down.sink = [&](const ClientResponse& head, std::string_view chunk) {
    status_seen = head.status;
    received += chunk.size();
    ++chunks;
    return Ok();
  };
  auto resp = client.Do(zv::Context::Background(), down);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(received, 5'000'000u);
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(resp->body, "");

  down.sink = [](const ClientResponse&, std::string_view) -> Status { return Fail(Error("sink full")); };
  auto sink_failed = client.Do(zv::Context::Background(), down);
  ASSERT_FALSE(sink_failed);
  EXPECT_THAT(sink_failed.error().Text(), HasSubstr("sink full"));

  ClientOptions small = Options();
  small.max_response_bytes = 1'000'000;
  auto too_big = Client(small).Get(zv::Context::Background(), "/big");
  ASSERT_FALSE(too_big);
  EXPECT_THAT(too_big.error().Text(), HasSubstr("larger than 1000000 bytes"));
}

TEST_F(ClientTest, RedirectsOnlyWhenAsked) {
  Client client(Options());
  auto plain = client.Get(zv::Context::Background(), "/from");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.Get("Location"), "/to");

  ClientRequest follow;
  follow.url = "/from";
  follow.follow_redirects = true;
  auto followed = client.Do(zv::Context::Background(), follow);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_THAT(followed->url, ::testing::EndsWith("/to"));
}

TEST_F(ClientTest, KeepAliveAndConnectionLimit) {
  for (bool keep : {true, false}) {
    ClientOptions options = Options();
    options.keep_alive = keep;
    Client client(options);
    auto a = client.Get(zv::Context::Background(), "/peer");
    auto b = client.Get(zv::Context::Background(), "/peer");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body == b->body, keep) << "keep_alive " << keep;
  }

  std::atomic<int> now = 0, peak = 0;
  Gate hold;
  router_.Handle("GET", "/count", [&](ResponseWriter& w, Request&) {
    int n = ++now;
    int p = peak;
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
    hold.Wait(200ms);  // gives a second call the chance to overlap
    --now;
    (void)w.Write("x");
  });
  ClientOptions options = Options();
  options.max_connections_per_host = 1;
  Client client(options);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return client.Get(zv::Context::Background(), "/count").has_value(); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(peak, 1);
}

// A forward proxy for tests: plain requests in absolute form are passed on
// to 127.0.0.1 (whatever host they name), CONNECT is tunnelled the same way.
// It records what went through it.
class TestProxy {
 public:
  TestProxy() {
    ServerOptions options;
    server_ = std::make_unique<Server>(options, [this](ResponseWriter& w, Request& r) { Handle(w, r); });
    if (!server_->Start()) throw std::runtime_error("proxy start failed");
  }
  ~TestProxy() { (void)server_->Stop(2s); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void Record(std::string line) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(line));
  }

  void Handle(ResponseWriter& w, Request& r) {
    Record(r.Method() + " " + r.Target() + " " + r.Headers().Get("Proxy-Authorization"));
    std::string port = r.Host().substr(r.Host().rfind(':') + 1);
    if (r.Method() == "CONNECT") return Tunnel(w, std::stoi(port));
    ClientRequest forward;
    forward.method = r.Method();
    forward.url = "http://127.0.0.1:" + port + r.RawPath();
    auto resp = client_.Do(zv::Context::Background(), forward);
    if (!resp) {
      w.WriteHeader(502);
      return;
    }
    w.Headers().Set("X-Via-Test-Proxy", "1");
    w.WriteHeader(resp->status);
    (void)w.Write(resp->body);
  }

  static void Tunnel(ResponseWriter& w, int port) {
    auto conn = w.Hijack();
    if (!conn) return;
    testing::RawConn upstream(port);
    (void)(*conn)->Write("HTTP/1.1 200 Connection established\r\n\r\n");
    std::string early = (*conn)->TakeBuffered();
    if (!early.empty()) upstream.Send(early);
    int up_fd = upstream.NativeHandle();
    int down_fd = (*conn)->NativeHandle();
    char buf[16384];
    while (true) {
      pollfd fds[2] = {{down_fd, POLLIN, 0}, {up_fd, POLLIN, 0}};
      if (::poll(fds, 2, 10'000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
        if (n <= 0) return;
        int to = i == 0 ? up_fd : down_fd;
        if (::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  Client client_{ClientOptions{}};
  std::unique_ptr<Server> server_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(ProxyChoiceTest, OnlyTheCallsThatShouldGoThroughTheProxy) {
  TestProxy proxy;
  Router router;
  router.Handle("GET", "/x", [](ResponseWriter& w, Request& r) { (void)w.Write(r.Tls() ? "tls" : "plain"); });
  LocalServer target(router);
  auto pki = testing::MakePki();
  auto tls = std::make_shared<TlsServerOptions>();
  tls->cert_pem = pki.server_cert_pem;
  tls->key_pem = pki.server_key_pem;
  LocalServer tls_target(router, tls);
  const std::string port = std::to_string(target.Port());
  const std::string tls_port = std::to_string(tls_target.Port());
  const std::string named = "http://service.test:" + port + "/x";
  const std::string named_tls = "https://service.test:" + tls_port + "/x";
  // "service.test" is not a loopback name; direct calls find it here.
  const std::vector<std::string> resolve = {"service.test:" + port + ":127.0.0.1",
                                            "service.test:" + tls_port + ":127.0.0.1"};
  auto env = [](std::string http, std::string https, std::string no) {
    ProxyOptions p;
    p.mode = ProxyOptions::Mode::kEnvironment;
    p.http_proxy = std::move(http);
    p.https_proxy = std::move(https);
    p.no_proxy = std::move(no);
    return p;
  };
  struct Case {
    std::string name;
    ProxyOptions proxy;
    std::string url;
    std::string want_seen;  // "" when the call must go directly
  };
  const Case cases[] = {
      {"none", ProxyOptions::None(), named, ""},
      {"explicit with credentials", ProxyOptions::Explicit(proxy.Url(), "proxy-user", "proxy-pass"), named,
       "GET " + named + " Basic cHJveHktdXNlcjpwcm94eS1wYXNz"},
      {"explicit, loopback address", ProxyOptions::Explicit(proxy.Url()), "http://127.0.0.1:" + port + "/x", ""},
      {"explicit, localhost", ProxyOptions::Explicit(proxy.Url()), "http://localhost:" + port + "/x", ""},
      {"environment", env(proxy.Url(), "", ""), named, "GET " + named + " "},
      {"environment, NO_PROXY host", env(proxy.Url(), "", "service.test"), named, ""},
      {"environment, NO_PROXY domain", env(proxy.Url(), "", ".test"), named, ""},
      {"environment, https proxy only", env("", proxy.Url(), ""), named, ""},
      {"environment, https through CONNECT", env("", proxy.Url(), ""), named_tls,
       "CONNECT service.test:" + tls_port + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.Clear();
    ClientOptions options;
    options.proxy = c.proxy;
    options.resolve = resolve;
    options.tls.verify = false;  // the test certificate names localhost only
    Client client(options);
    auto resp = client.Get(zv::Context::Background(), c.url);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.url.rfind("https", 0) == 0 ? "tls" : "plain");
    auto seen = proxy.Seen();
    if (c.want_seen.empty()) {
      EXPECT_TRUE(seen.empty()) << seen.front();
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{c.want_seen});
    }
  }
}

}  // namespace
}  // namespace zv::platform::http
