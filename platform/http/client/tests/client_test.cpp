#include "platform/http/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/client/async_client.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/forward_proxy.h"
#include "platform/http/testing/pki.h"
#include "platform/http/testing/raw_conn.h"
#include "platform/testing/sync.h"

namespace zv::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::testing::Gate;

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
    w.Headers().Set("X-Request-Content-Type", r.Headers().Has("Content-Type") ? r.Headers().Get("Content-Type") : "none");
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
    std::string want_type = "none";  // the client adds no content type of its own
  };
  const Case cases[] = {
      {"GET", "/echo?a=1&b=%2F", {}, "", "GET|/echo?a=1&b=%2F|default|zv-test/1|0|"},
      {"GET", "echo", {{"X-Test", "mine"}}, "", "GET|/echo|mine|zv-test/1|0|"},
      {"POST", "/echo", {}, "payload", "POST|/echo|default|zv-test/1|7|payload"},
      {"POST", "/echo", {{"Content-Type", "application/json"}}, "{}", "POST|/echo|default|zv-test/1|2|{}",
       "application/json"},
      {"POST", "/echo", {}, "", "POST|/echo|default|zv-test/1|0|"},
      {"PUT", server_->Base() + "/echo", {}, "x", "PUT|/echo|default|zv-test/1|1|x"},
      {"DELETE", "/echo", {}, "", "DELETE|/echo|default|zv-test/1|0|"},
      {"DELETE", "/echo", {}, "gone", "DELETE|/echo|default|zv-test/1|4|gone"},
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
    EXPECT_EQ(resp->headers.Get("X-Request-Content-Type"), c.want_type);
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

// A call with no overall limit still ends once nothing moves: here a
// server that answers part of a body and then goes silent.
TEST_F(ClientTest, StallLimitEndsASilentCall) {
  router_.Handle("GET", "/silent", [this](ResponseWriter& w, Request&) {
    (void)w.Write("first");
    (void)w.Flush();
    release_.Wait(20s);
  });
  ClientOptions options = Options();
  options.timeout = 0ms;
  options.stall_timeout = 1s;
  Client client(options);
  const auto start = std::chrono::steady_clock::now();
  auto silent = client.Get(zv::Context::Background(), "/silent");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Kind(), ErrorKind::kDeadlineExceeded) << silent.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  // A call that keeps moving is not cut.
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

// A handle keeps its options from one call to the next when the calls are
// alike: each call on a reused handle must behave as on a fresh one, with
// nothing of the call before it (proxy, method, body mode, redirects, header
// reading) left over.
TEST_F(ClientTest, AReusedHandleCarriesNothingOfTheCallBefore) {
  testing::ForwardProxy proxy;
  std::vector<std::pair<std::string, ClientRequest>> calls;
  auto add = [&](std::string name, std::string method, std::string url,
                 const std::function<void(ClientRequest&)>& shape = nullptr) {
    ClientRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    if (shape) shape(r);
    calls.emplace_back(std::move(name), std::move(r));
  };
  auto streamed = [](ClientRequest& r) {
    r.body_source = [left = std::string("streamed")](std::span<char> out) mutable -> Result<std::size_t> {
      const std::size_t n = std::min(out.size(), left.size());
      std::copy_n(left.begin(), n, out.begin());
      left.erase(0, n);
      return n;
    };
  };
  add("POST through a proxy with credentials", "POST", "/echo", [&](ClientRequest& r) {
    r.body = "through the proxy";
    r.headers.Set("X-Test", "a");
    r.proxy = RequestProxy{proxy.Url(), "proxy-user", "proxy-pass"};
  });
  add("the same proxy without credentials", "POST", "/echo", [&](ClientRequest& r) {
    r.body = "through the proxy";
    r.proxy = RequestProxy{proxy.Url(), "", ""};
  });
  add("POST direct", "POST", "/echo", [](ClientRequest& r) { r.body = "direct"; });
  add("GET", "GET", "/echo");
  // A handle keeps the last URL parsed: each call must go where its own says.
  add("GET with a query", "GET", "/echo?a=1");
  add("GET with another query", "GET", "/echo?b=2");
  add("GET of a URL curl refuses", "GET", "/echo?c= d");
  add("GET of the URL before it", "GET", "/echo?b=2");
  add("GET of a URL curl writes again", "GET", server_->Base() + "/x/../echo?e=5");
  add("POST with an empty body, headers not read", "POST", "/echo",
      [](ClientRequest& r) { r.keep_response_headers = false; });
  add("HEAD", "HEAD", "/echo");
  add("GET after HEAD", "GET", "/echo");
  add("PUT chunked from a source", "PUT", "/echo", streamed);
  add("PUT of a known length from a source", "PUT", "/echo", [&](ClientRequest& r) {
    streamed(r);
    r.body_length = 8;
  });
  add("PUT in memory", "PUT", "/echo", [](ClientRequest& r) { r.body = "in memory"; });
  add("DELETE", "DELETE", "/echo");
  add("GET following a redirect", "GET", "/from", [](ClientRequest& r) { r.follow_redirects = true; });
  add("GET not following a redirect", "GET", "/from");
  add("POST following redirects", "POST", "/echo", [](ClientRequest& r) {
    r.body = "a redirect-following POST";
    r.follow_redirects = true;
  });
  add("POST again", "POST", "/echo");

  // What a call gives: status, the reply's marker header, body, and what the
  // proxy saw of it.
  auto outcome = [&](const Result<ClientResponse>& resp) {
    std::string seen;
    for (const auto& line : proxy.Seen()) seen += line + ";";
    proxy.Clear();
    if (!resp) return "error " + resp.error().Text();
    return std::to_string(resp->status) + " [" + resp->headers.Get("X-Reply") + "|" + resp->headers.Get("Location") +
           "] " + resp->body + " from " + resp->url + " proxy: " + seen;
  };
  std::vector<std::string> want;
  for (const auto& [name, call] : calls) {
    Client fresh(Options());
    want.push_back(outcome(fresh.Do(zv::Context::Background(), call)));
  }
  ASSERT_THAT(want[0], HasSubstr("proxy: POST "));
  ASSERT_THAT(want[2], HasSubstr("|direct from "));
  ASSERT_THAT(want[5], HasSubstr("GET|/echo?b=2|"));
  ASSERT_THAT(want[6], HasSubstr("error "));
  ASSERT_THAT(want[8], HasSubstr("GET|/echo?e=5|"));

  Client reused(Options());
  AsyncClient async(Options(), 1);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    EXPECT_EQ(outcome(reused.Do(zv::Context::Background(), calls[i].second)), want[i]);
    std::promise<Result<ClientResponse>> done;
    async.Do(zv::Context::Background(), calls[i].second, [&](Result<ClientResponse> r) { done.set_value(std::move(r)); });
    EXPECT_EQ(outcome(done.get_future().get()), want[i]);
  }
}

// A handle keeps the header lines of its last call for the next one whose
// leading fields are the same: each call in turn, on one reused handle of
// either client, must send exactly the fields a fresh handle sends for it.
TEST_F(ClientTest, AReusedHandleSendsEachCallsOwnHeaderFields) {
  router_.Handle("POST", "/fields", [](ResponseWriter& w, Request& r) {
    std::string seen;
    for (const auto& [name, value] : r.Headers()) {
      if (name.starts_with("X-") || name.starts_with("x-")) seen += name + "=" + value + ";";
    }
    (void)w.Write(seen);
  });
  ClientOptions options = Options();
  options.default_headers.Set("X-Default", "d");
  const std::vector<std::pair<std::string, Header>> calls = {
      {"three fields", {{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}}},
      {"the same three", {{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}}},
      {"a value changed in the middle", {{"X-A", "1"}, {"X-B", "two"}, {"X-C", "3"}}},
      {"to one of the same length", {{"X-A", "1"}, {"X-B", "owt"}, {"X-C", "3"}}},
      {"the first alone", {{"X-A", "1"}}},
      {"one more than before", {{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}, {"X-D", "4"}}},
      {"the default replaced", {{"X-Default", "mine"}, {"X-A", "1"}}},
      {"an invalid name in the middle", {{"X-A", "1"}, {"X-Bad name", "x"}, {"X-C", "3"}}},
      {"the same again", {{"X-A", "1"}, {"X-Bad name", "x"}, {"X-C", "3"}}},
      {"without it", {{"X-A", "1"}, {"X-C", "3"}}},
      {"an empty value", {{"X-A", ""}, {"X-B", "2"}}},
      {"the same empty value", {{"X-A", ""}, {"X-B", "2"}}},
      {"a value where it was empty", {{"X-A", "1"}, {"X-B", "2"}}},
      {"a value with a line break", {{"X-A", "a\r\nX-Evil: 1"}, {"X-B", "2"}}},
      {"the text it was sent as", {{"X-A", "a  X-Evil: 1"}, {"X-B", "2"}}},
      {"the line break again", {{"X-A", "a\r\nX-Evil: 1"}, {"X-B", "2"}}},
      {"a name in another case", {{"x-a", "a  X-Evil: 1"}, {"X-B", "2"}}},
      {"none", {}},
      {"three fields again", {{"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}}},
  };
  auto request = [&](const Header& headers) {
    ClientRequest r;
    r.method = "POST";
    r.url = "/fields";
    r.body = "x";
    r.headers = headers;
    return r;
  };
  auto fields = [](const Result<ClientResponse>& resp) { return resp ? resp->body : "error " + resp.error().Text(); };
  Client reused(options);
  AsyncClient async(options, 1);
  for (const auto& [name, headers] : calls) {
    SCOPED_TRACE(name);
    const std::string want = fields(Client(options).Do(zv::Context::Background(), request(headers)));
    ASSERT_THAT(want, HasSubstr("X-"));
    EXPECT_EQ(fields(reused.Do(zv::Context::Background(), request(headers))), want);
    std::promise<Result<ClientResponse>> done;
    async.Do(zv::Context::Background(), request(headers), [&](Result<ClientResponse> r) { done.set_value(std::move(r)); });
    EXPECT_EQ(fields(done.get_future().get()), want);
  }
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

// A call that waits for a connection at the limit ends at its own time
// limit, the wait included, while the connection is still held.
TEST_F(ClientTest, WaitForAConnectionEndsAtTheCallsLimit) {
  Gate entered;
  router_.Handle("GET", "/hold", [&](ResponseWriter& w, Request&) {
    entered.Open();
    release_.Wait(30s);
    (void)w.Write("held");
  });
  ClientOptions options = Options();
  options.max_connections_per_host = 1;
  Client client(options);
  auto holder = std::async(std::launch::async, [&] {
    ClientRequest r;
    r.url = "/hold";
    r.timeout = 60s;
    return client.Do(zv::Context::Background(), r);
  });
  ASSERT_TRUE(entered.Wait(10s));
  ClientRequest r;
  r.url = "/echo";
  r.timeout = 200ms;
  auto waited = client.Do(zv::Context::Background(), r);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrorKind::kDeadlineExceeded)) << waited.error().Text();
  EXPECT_THAT(waited.error().Text(), ::testing::HasSubstr("Operation timed out after "));
  release_.Open();
  auto held = holder.get();
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->body, "held");
}

// Three calls at once open three connections; with one idle connection
// allowed, the next three calls at once find only one of them still open.
TEST_F(ClientTest, IdleConnectionLimit) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  router_.Handle("GET", "/meet", [&](ResponseWriter& w, Request& r) {
    {
      std::unique_lock l(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(l, 10s, [&] { return arrived % 3 == 0; });
    }
    (void)w.Write(r.RemoteAddr());
  });
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}}) {
    ClientOptions options = Options();
    options.max_idle_connections = limit;
    Client client(options);
    auto round = [&] {
      std::vector<std::future<std::string>> calls;
      for (int i = 0; i < 3; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
          auto r = client.Get(zv::Context::Background(), "/meet");
          return r ? r->body : std::string("failed");
        }));
      }
      std::set<std::string> peers;
      for (auto& c : calls) peers.insert(c.get());
      return peers;
    };
    const auto first = round();
    const auto second = round();
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(second.size(), 3u);
    std::size_t reused = 0;
    for (const auto& p : second) reused += first.contains(p) ? 1 : 0;
    EXPECT_EQ(reused, limit == 0 ? 3u : 1u) << "limit " << limit;
  }
}

TEST(ProxyChoiceTest, OnlyTheCallsThatShouldGoThroughTheProxy) {
  testing::ForwardProxy proxy;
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


// A POST whose kept-alive connection closes before any answer may have been
// acted on: it fails and is not sent again on a new connection.
TEST(ClientRetryTest, PostOnAConnectionClosedBeforeAnAnswerIsNotSentAgain) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto accept_one = [&](int ms) {
    pollfd p{listener, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0 ? ::accept(listener, nullptr, nullptr) : -1;
  };
  // Reads one request with its Content-Length body; false at close or after 5 s.
  auto read_request = [](int fd) {
    std::string buf;
    char chunk[4096];
    while (true) {
      if (auto head = buf.find("\r\n\r\n"); head != std::string::npos) {
        std::size_t body = 0;
        if (auto at = buf.find("Content-Length: "); at != std::string::npos && at < head) body = std::stoul(buf.substr(at + 16));
        if (buf.size() >= head + 4 + body) return true;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  };
  std::atomic<int> requests = 0;
  std::thread server([&] {
    const int first = accept_one(5000);
    if (first < 0) return;
    if (read_request(first)) {
      ++requests;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!::write(first, answer.data(), answer.size());
    }
    if (read_request(first)) ++requests;
    ::close(first);  // the second request gets no answer
    // A client that sends it again does so on a new connection.
    const int again = accept_one(1000);
    if (again < 0) return;
    if (read_request(again)) {
      ++requests;
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!::write(again, answer.data(), answer.size());
    }
    ::close(again);
  });

  ClientOptions options;
  options.base_url = "http://127.0.0.1:" + std::to_string(port);
  Client client(options);
  auto first = client.Post(zv::Context::Background(), "/x", "text/plain", "one");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->body, "ok");
  auto second = client.Post(zv::Context::Background(), "/x", "text/plain", "two");
  server.join();
  ::close(listener);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), HasSubstr("not sent again"));
  EXPECT_EQ(requests, 2);
}

}  // namespace
}  // namespace zv::platform::http
