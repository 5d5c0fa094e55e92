// A trivial keep-alive origin for the load benchmarks: answers "/bench/<n>"
// with a body of n bytes (up to 16 MiB), every other request with a small
// fixed body. Usage: gantry_bench_backend <port> <threads>
#include <charconv>
#include <map>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Response = http::response<http::string_body>;

static Response Answer(std::string body) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The body size a target asks for, or -1.
static long SizeOf(std::string_view target) {
  constexpr std::string_view kPrefix = "/bench/";
  if (!target.starts_with(kPrefix)) return -1;
  target.remove_prefix(kPrefix.size());
  long n = -1;
  auto [p, ec] = std::from_chars(target.data(), target.data() + target.size(), n);
  if (ec != std::errc() || p != target.data() + target.size() || n < 0 || n > (16L << 20)) return -1;
  return n;
}

static asio::awaitable<void> Serve(tcp::socket sock) {
  beast::flat_buffer buf;
  Response fixed = Answer("hello from the origin\n");
  std::map<long, Response> sized;
  sock.set_option(tcp::no_delay(true));
  while (true) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const long size = SizeOf(std::string_view(req.target().data(), req.target().size()));
    Response* chosen = &fixed;
    if (size >= 0) {
      auto it = sized.find(size);
      if (it == sized.end()) it = sized.emplace(size, Answer(std::string(static_cast<size_t>(size), 'x'))).first;
      chosen = &it->second;
    }
    Response& res = *chosen;
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) co_return;
  }
}

static asio::awaitable<void> Accept(tcp::acceptor& acc) {
  while (true) {
    auto sock = co_await acc.async_accept(asio::use_awaitable);
    asio::co_spawn(acc.get_executor(), Serve(std::move(sock)), asio::detached);
  }
}

int main(int argc, char** argv) {
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 18080;
  int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<std::unique_ptr<tcp::acceptor>> accs;
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ctxs.push_back(std::make_unique<asio::io_context>(1));
    auto acc = std::make_unique<tcp::acceptor>(*ctxs.back());
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acc->open(ep.protocol());
    acc->set_option(asio::socket_base::reuse_address(true));
    int one = 1;
    ::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    acc->bind(ep);
    acc->listen();
    asio::co_spawn(*ctxs.back(), Accept(*acc), asio::detached);
    accs.push_back(std::move(acc));
  }
  for (auto& c : ctxs) ts.emplace_back([&c] { c->run(); });
  for (auto& t : ts) t.join();
}
