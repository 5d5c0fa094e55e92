// What the engine relays beyond plain request/response: protocol switches,
// interim answers, answers given before the whole request body, and a pooled
// connection the origin has dropped.

#include <poll.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <sstream>

#include "platform/gantry/server.h"
#include "platform/gantry/tests/curl.h"

namespace zv::platform::gantry {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An origin speaking raw HTTP/1.1, so it can do what Beast would not:
//   /upgrade    101 to "echo", then echoes bytes
//   /hints      103 Early Hints, then 200 "ok"
//   /drop       200 "ok" with keep-alive, then closes the connection anyway
//   /refuse     413 "too large" with "Connection: close" as soon as the head
//               is in, the body unread; then closes (unread bytes: a reset)
//   /refuse-open 401 "denied" as soon as the head is in; then neither reads
//               nor closes for a while
//   anything    200 "ok"
class RawOrigin {
 public:
  RawOrigin() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RawOrigin() {
    ioc_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int connections() const { return connections_.load(); }

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(ioc_, Serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(tcp::socket sock) {
    std::string in;
    while (true) {
      auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(in), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head = in.substr(0, n);
      in.erase(0, n);
      std::string path = head.substr(head.find(' ') + 1);
      path.resize(path.find(' '));
      static const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      std::string answer = kOk;
      if (path == "/upgrade") answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
      if (path == "/hints") answer = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n" + kOk;
      if (path == "/refuse") answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large";
      if (path == "/refuse-open") answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\ndenied";
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      if (path == "/drop" || path == "/refuse") co_return;
      if (path == "/refuse-open") {
        asio::steady_timer hold(sock.get_executor(), std::chrono::seconds(5));
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      if (path == "/upgrade") {
        char buf[1024];
        if (!in.empty()) co_await asio::async_write(sock, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
        while (true) {
          auto [rec, rn] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
          auto [e2, w2] = co_await asio::async_write(sock, asio::buffer(buf, rn), asio::as_tuple(asio::use_awaitable));
          if (e2) co_return;
        }
      }
    }
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalConfig g;
    g.entryPoints["web"].address = "127.0.0.1:0";
    CompleteGlobalConfig(g);
    engine_ = std::make_unique<Server>(std::move(g), Server::Options{.threads = 1});
    ASSERT_TRUE(engine_->Start());
    Configuration c;
    c.backends["b"].servers["s"].url = origin_.url();
    auto& f = c.frontends["all"];
    f.entryPoints = {"web"};
    f.backend = "b";
    f.routes["m"].rule = "PathPrefix: /";
    engine_->ApplyConfiguration(std::move(c));
    sock_.connect({asio::ip::make_address("127.0.0.1"), engine_->Port("web")});
  }
  void TearDown() override { engine_->Stop(); }

  http::response<http::string_body> Get(const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "front.test");
    http::write(sock_, req);
    http::response<http::string_body> res;
    http::read(sock_, buf_, res);
    return res;
  }

  RawOrigin origin_;
  std::unique_ptr<Server> engine_;
  asio::io_context ioc_;
  tcp::socket sock_{ioc_};
  beast::flat_buffer buf_;
};

TEST_F(RelayTest, UpgradeSwitchesToATunnel) {
  std::string req = "GET /upgrade HTTP/1.1\r\nHost: front.test\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
  asio::write(sock_, asio::buffer(req));
  std::string in;
  size_t n = asio::read_until(sock_, asio::dynamic_buffer(in), "\r\n\r\n");
  std::string head = in.substr(0, n);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("Upgrade: echo"), std::string::npos) << head;
  in.erase(0, n);
  asio::write(sock_, asio::buffer(std::string("ping")));
  while (in.size() < 4) {
    char c[16];
    size_t k = sock_.read_some(asio::buffer(c));
    in.append(c, k);
  }
  EXPECT_EQ(in, "ping");
}

TEST_F(RelayTest, InterimAnswerReachesTheClientBeforeTheFinalOne) {
  http::request<http::empty_body> req{http::verb::get, "/hints", 11};
  req.set(http::field::host, "front.test");
  http::write(sock_, req);
  http::response<http::empty_body> hints;
  http::read(sock_, buf_, hints);
  EXPECT_EQ(hints.result_int(), 103u);
  EXPECT_EQ(hints[http::field::link], "</style.css>");
  http::response<http::string_body> final_answer;
  http::read(sock_, buf_, final_answer);
  EXPECT_EQ(final_answer.result_int(), 200u);
  EXPECT_EQ(final_answer.body(), "ok");
  // The connection still carries the next request.
  EXPECT_EQ(Get("/x").body(), "ok");
}

TEST_F(RelayTest, DroppedPooledConnectionIsRetriedOnANewOne) {
  // The origin closes after answering, though the answer allowed keep-alive:
  // the next request finds the pooled connection dead and must still succeed.
  for (int i = 0; i < 3; ++i) {
    auto res = Get("/drop");
    EXPECT_EQ(res.result_int(), 200u) << "request " << i;
    EXPECT_EQ(res.body(), "ok");
  }
  EXPECT_EQ(origin_.connections(), 3);
}


// What a client sending a large body saw of an answer that came early.
struct EarlyAnswer {
  unsigned status = 0;  // 0: none came
  std::string body;
  bool closed = false;  // the connection ended after the answer
};

// Posts `size` bytes (chunked or with a length) over HTTP/1.1, reading
// whatever comes back while it sends, as a client that watches for an early
// answer does; stops sending once an answer has begun.
EarlyAnswer PostWatching(uint16_t port, const std::string& path, size_t size, bool chunked) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  sock.non_blocking(true);
  std::string out = "POST " + path + " HTTP/1.1\r\nHost: front.test\r\n" +
                    (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                             : "Content-Length: " + std::to_string(size) + "\r\n") +
                    "\r\n";
  const std::string piece(64 * 1024, 'b');
  size_t queued = 0;  // body bytes put into `out`
  http::response_parser<http::string_body> parser;
  beast::flat_buffer in;
  EarlyAnswer got;
  bool answering = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (!answering && out.empty() && queued < size) {
      const size_t n = std::min(piece.size(), size - queued);
      if (chunked) out += (std::ostringstream() << std::hex << n).str() + "\r\n";
      out.append(piece, 0, n);
      if (chunked) out += "\r\n";
      queued += n;
      if (chunked && queued == size) out += "0\r\n\r\n";
    }
    pollfd p{sock.native_handle(), static_cast<short>(POLLIN | (!answering && !out.empty() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(sock.native_handle(), out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) out.erase(0, static_cast<size_t>(n));
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      auto buf = in.prepare(65536);
      const ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), 0);
      if (n <= 0) {
        got.closed = parser.is_done();
        break;
      }
      in.commit(static_cast<size_t>(n));
      answering = true;
      beast::error_code ec;
      while (in.size() > 0 && !parser.is_done()) {
        const size_t used = parser.put(in.data(), ec);
        in.consume(used);
        if (ec || used == 0) break;
      }
      if (parser.is_done() && got.status == 0) {
        got.status = parser.get().result_int();
        got.body = parser.get().body();
      }
    }
  }
  return got;
}

// A backend that answers before it has read the whole body (a refusal) is
// relayed as it answered, to HTTP/1.1 and HTTP/2 clients alike, instead of
// a 502 for the write that failed; the body is sent no further.
TEST_F(RelayTest, AnswerBeforeTheWholeBodyIsRelayed) {
  struct Case {
    const char* name;
    std::string path;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"refused and closed", "/refuse", 413, "too large"},
      {"refused, kept open and unread", "/refuse-open", 401, "denied"},
  };
  testing::Scratch scratch;
  const std::string upload = scratch.Path("upload");
  std::ofstream(upload, std::ios::binary) << std::string(8 << 20, 'u');
  for (const Case& c : cases) {
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (chunked ? ", HTTP/1.1 chunked" : ", HTTP/1.1 with a length"));
      const EarlyAnswer got = PostWatching(engine_->Port("web"), c.path, 32 << 20, chunked);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
      EXPECT_TRUE(got.closed) << "the rest of the body cannot be told from a next request";
    }
    SCOPED_TRACE(std::string(c.name) + ", HTTP/2");
    const auto r = testing::Curl(engine_->Port("web"), c.path, "-X POST --data-binary @" + upload);
    EXPECT_EQ(r.status, static_cast<int>(c.status)) << r.error;
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.cut) << r.error;
  }
  // The engine goes on serving.
  EXPECT_EQ(Get("/x").body(), "ok");
}

}  // namespace
}  // namespace zv::platform::gantry
