// The whole HTTP server against arbitrary bytes on a connection: heads,
// bodies, framing, keep-alive sequences and pipelined requests. The
// property is that the process survives and the server keeps answering:
// after each input a fresh connection's ping must be answered.
//
// The input is split at each "\n\x00\n" into pieces sent one write each;
// a piece starting with "\x01" is sent on a second connection, so
// interleavings of two clients are covered too.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/server/router.h"
#include "platform/http/server/server.h"

namespace {

using namespace std::chrono_literals;
namespace http = zv::platform::http;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close first: that is an answer too
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes or `limit` passes; what arrived.
std::string Drain(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

http::Server& TheServer() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    r->Handle("GET", "/ping", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("pong"); });
    for (const char* m : {"POST", "PUT", "GET"}) {
      r->Handle(m, "/echo", [](http::ResponseWriter& w, http::Request& req) {
        auto body = req.Body().ReadAll(1 << 20);
        (void)w.Write(body ? *body : body.error().Text());
      });
    }
    r->Handle("POST", "/stream", [](http::ResponseWriter& w, http::Request& req) {
      char buf[512];
      for (;;) {
        auto n = req.Body().Read(buf);
        if (!n || *n == 0) break;
        (void)w.Write(std::string_view(buf, *n));
        (void)w.Flush();
      }
    });
    r->Handle("GET", "/again", [](http::ResponseWriter& w, http::Request& req) {
      if (req.Reruns() == 0 && req.RunAgainAfter(1ms)) return;
      (void)w.Write("again");
    });
    r->Handle("GET", "/boom", [](http::ResponseWriter&, http::Request&) -> void { throw std::runtime_error("boom"); });
    r->Handle("CONNECT", "/", [](http::ResponseWriter& w, http::Request&) {
      if (auto c = w.Hijack()) (void)(*c)->Write("HTTP/1.1 200 OK\r\n\r\n");
    });
    return r;
  }();
  static http::Server* server = [] {
    http::ServerOptions o;
    o.read_header_timeout = 200ms;
    o.idle_timeout = 200ms;
    o.read_timeout = 200ms;
    o.write_timeout = 500ms;
    o.max_header_bytes = 128 * 1024;
    o.max_body_bytes = 256 * 1024;
    o.body_memory_bytes = 8 * 1024;  // spooling covered too
    o.stream_body = [](const http::Request& req) { return req.RawPath() == "/stream"; };
    o.priority_paths = {"/ping"};
    o.error_log = [](std::string_view) {};
    auto* s = new http::Server(o, router->AsHandler());
    if (!s->Start()) std::abort();
    return s;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Server& server = TheServer();
  const int port = server.Port();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = in.find(std::string_view("\n\0\n", 3));
    pieces.push_back(in.substr(0, at));
    if (at == std::string_view::npos) break;
    in.remove_prefix(at + 3);
  }
  int fds[2] = {Connect(port), -1};
  for (auto piece : pieces) {
    int which = 0;
    if (!piece.empty() && piece[0] == '\x01') {
      if (fds[1] < 0) fds[1] = Connect(port);
      which = 1;
      piece.remove_prefix(1);
    }
    SendAll(fds[which], piece);
  }
  for (int fd : fds) {
    if (fd < 0) continue;
    ::shutdown(fd, SHUT_WR);
    (void)Drain(fd, 1s);
    ::close(fd);
  }
  const int probe = Connect(port);
  SendAll(probe, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = Drain(probe, 20s);  // generous: CI runs many fuzzers at once
  ::close(probe);
  if (answer.find("pong") == std::string::npos) std::abort();  // the server stopped answering
  return 0;
}
