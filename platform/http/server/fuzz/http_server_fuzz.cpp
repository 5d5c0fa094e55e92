// The whole HTTP server against arbitrary bytes on a connection: heads,
// bodies, framing, keep-alive sequences and pipelined requests. The
// property is that the process survives and the server keeps serving:
// after each input a fresh connection's ping is answered. How soon depends
// on the machine (CI runs many fuzzers at once), so a ping not answered
// within a moment is looked at again after the next inputs, and the
// property fails only when the server answers no ping for a minute, or
// closes a ping's connection without answering it.
//
// The input is split at each "\n\x00\n" into pieces sent one write each;
// a piece starting with "\x01" is sent on a second connection, so
// interleavings of two clients are covered too.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"

namespace {

using namespace std::chrono_literals;
namespace http = zv::platform::http;

// The fuzzer's timer signal interrupts blocking calls now and then (EINTR):
// every call here goes on after one.

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINTR) std::abort();
  // An interrupted connect goes on by itself: wait until it is done.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) std::abort();
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) std::abort();
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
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
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Pings sent after the inputs, and whether they are answered.
class Liveness {
 public:
  // Sends a ping on a fresh connection (unless several are still open) and
  // waits a moment for the answers of those open.
  void Check(int port) {
    if (open_.size() < kMaxOpen) {
      const int fd = Connect(port);
      SendAll(fd, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      open_.push_back({fd, {}, Clock::now()});
    }
    Collect(kMoment);
  }
  // Before the process ends: the open pings get the rest of their minute.
  void Finish() { Collect(kSilence); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxOpen = 4;
  // Per input: well below the fuzzer's time limit for one input.
  static constexpr std::chrono::milliseconds kMoment{2000};
  static constexpr std::chrono::seconds kSilence{60};
  struct Probe {
    int fd;
    std::string got;
    Clock::time_point sent;
  };

  // Reads what the open pings' connections bring until all are answered or
  // `wait` passes; aborts on a ping refused or unanswered for kSilence.
  void Collect(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (!open_.empty()) {
      Probe& p = open_.front();
      const auto now = Clock::now();
      const auto limit = std::min(until, p.sent + kSilence);
      if (now >= limit) {
        if (now >= p.sent + kSilence) std::abort();  // the server stopped serving
        return;
      }
      pollfd pfd{p.fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
      if (::poll(&pfd, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        p.got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The server closed it: the ping must have been answered.
      if (p.got.find("pong") == std::string::npos) std::abort();
      ::close(p.fd);
      open_.pop_front();
    }
  }

  std::deque<Probe> open_;
};

Liveness& TheLiveness() {
  static Liveness* liveness = new Liveness();
  return *liveness;
}

http::Server& TheServer();

// At exit, once the open pings are answered, the server stops: its threads
// must not outlive the objects that the process's exit destroys. Registered
// after the first input (and after the errors a stop uses are made), so it
// runs before the destructors of those.
void StopAtExit() {
  static const bool registered = [] {
    (void)zv::ContextCanceled();
    (void)zv::ContextDeadlineExceeded();
    std::atexit([] {
      TheLiveness().Finish();
      (void)TheServer().Stop(2s);
    });
    return true;
  }();
  (void)registered;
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
    o.max_spool_bytes = 512 * 1024;  // a few bodies at once pass it
    // The gate refuses "/gated" without a key and bounds "/echo" lower.
    o.body_gate = [](http::ResponseWriter& w, http::Request& req) -> std::optional<std::uint64_t> {
      if (req.RawPath() == "/gated" && req.Headers().Get("Key") != "k") {
        w.WriteHeader(401);
        return std::nullopt;
      }
      return req.RawPath() == "/echo" ? 64 * 1024 : UINT64_MAX;
    };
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
  TheLiveness().Check(port);
  StopAtExit();
  return 0;
}
