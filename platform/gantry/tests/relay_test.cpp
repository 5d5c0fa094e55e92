// What the engine relays beyond plain request/response: protocol switches,
// interim answers, and a pooled connection the origin has dropped.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/gantry/server.h"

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
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
      if (path == "/drop") co_return;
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

}  // namespace
}  // namespace zv::platform::gantry
