// Opens <count> keep-alive connections to 127.0.0.1:<port>, makes one request
// on each ("GET <target>"), prints "ready <answered>" once every answer is in,
// then holds the connections idle until standard input ends.
//   zv_bench_idle PORT COUNT TARGET
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// One request, then reads until the head and a Content-Length body are in.
asio::awaitable<void> Touch(tcp::socket& s, tcp::endpoint ep, std::string request, int& answered) {
  auto [cec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return;
  std::string got;
  char buf[4096];
  while (true) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return;
    got.append(buf, n);
    const size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    size_t length = 0;
    const size_t cl = got.find("ontent-Length: ");
    if (cl == std::string::npos) {
      const size_t lc = got.find("ontent-length: ");
      if (lc != std::string::npos) length = std::strtoul(got.c_str() + lc + 15, nullptr, 10);
    } else {
      length = std::strtoul(got.c_str() + cl + 15, nullptr, 10);
    }
    if (got.size() >= head + 4 + length) break;
  }
  ++answered;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zv_bench_idle PORT COUNT TARGET\n");
    return 2;
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1])));
  const int count = std::atoi(argv[2]);
  const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  asio::io_context ioc(1);
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  int answered = 0;
  // In waves, so that the listeners' backlogs are not overrun.
  constexpr int kWave = 500;
  for (int start = 0; start < count; start += kWave) {
    for (int i = start; i < std::min(count, start + kWave); ++i) {
      sockets.push_back(std::make_unique<tcp::socket>(ioc));
      asio::co_spawn(ioc, Touch(*sockets.back(), ep, request, answered), asio::detached);
    }
    ioc.run();
    ioc.restart();
  }
  std::printf("ready %d\n", answered);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
