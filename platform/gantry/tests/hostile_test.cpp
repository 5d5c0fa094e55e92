// Hostile HTTP/1.1 clients and broken backends against the engine: request
// smuggling shapes, replays, clients that go away, backends that never
// answer. The backend records every byte it receives.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "platform/gantry/server.h"
#include "platform/testing/sync.h"

namespace zv::platform::gantry {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using platform::testing::Eventually;

// An origin that records the bytes of each connection and answers each
// complete request "200 ok", unless told otherwise:
//   kAnswer        answers every request
//   kDropSecond    answers the first request of a connection; after reading
//                  the second one it closes without a word
//   kSilent        reads, never answers
class RecordingBackend {
 public:
  enum Mode { kAnswer, kDropSecond, kSilent };

  explicit RecordingBackend(Mode mode = kAnswer)
      : mode_(mode), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RecordingBackend() {
    ioc_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Everything received, all connections in order of acceptance.
  std::string Received() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& c : conns_) all += c;
    return all;
  }
  int requests() const { return requests_.load(); }
  int closed() const { return closed_.load(); }
  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  asio::awaitable<void> Accept() {
    while (true) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      size_t index;
      {
        std::lock_guard lock(mu_);
        index = conns_.size();
        conns_.emplace_back();
      }
      asio::co_spawn(ioc_, Serve(std::move(sock), index), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket sock, size_t index) {
    std::string pending;
    int served = 0;
    char buf[16384];
    while (true) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        std::lock_guard lock(mu_);
        conns_[index].append(buf, n);
      }
      if (ec) break;
      pending.append(buf, n);
      // Complete requests in what has come: parsed strictly.
      while (true) {
        http::request_parser<http::string_body> p;
        p.eager(true);
        beast::error_code pec;
        size_t used = p.put(asio::buffer(pending), pec);
        if (pec || !p.is_done()) break;
        pending.erase(0, used);
        ++requests_;
        ++served;
        if (mode_ == kSilent) continue;
        if (mode_ == kDropSecond && served == 2) {
          sock.close();
          ++closed_;
          co_return;
        }
        std::string res = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        co_await asio::async_write(sock, asio::buffer(res), asio::as_tuple(asio::use_awaitable));
      }
    }
    ++closed_;
  }

  Mode mode_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> conns_;  // guarded by mu_
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
};

// Sends raw bytes on a fresh connection and reads until the engine closes
// it or the reply is complete.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : sock_(ioc_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    timeval tv{20, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes), ec);
  }
  // The next response, or status 0 when the connection closed first.
  http::response<http::string_body> Read() {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    boost::system::error_code ec;
    http::read(sock_, buf_, p, ec);
    if (ec) {
      http::response<http::string_body> none;
      none.result(0u);
      return none;
    }
    return p.release();
  }
  tcp::socket& socket() { return sock_; }

 private:
  asio::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

GlobalConfig Engine(std::chrono::nanoseconds response_header_timeout = {}) {
  GlobalConfig g;
  g.entryPoints["web"].address = "127.0.0.1:0";
  g.entryPoints["api"].address = "127.0.0.1:0";
  g.api.emplace();
  g.lifeCycle.graceTimeOut = 2s;
  g.forwardingTimeouts.responseHeaderTimeout = response_header_timeout;
  CompleteGlobalConfig(g);
  return g;
}

Configuration Routes(const std::string& url) {
  auto cfg = ParseRouteFile(R"(
[frontends.byhost]
  entryPoints = ["web"]
  backend = "svc"
  [frontends.byhost.routes.match]
    rule = "Host: abs.test"
  [frontends.byhost.headers.customrequestheaders]
    X-Front = "byhost"
[frontends.plain]
  entryPoints = ["web"]
  backend = "svc"
  [frontends.plain.routes.match]
    rule = "PathPrefix: /"
)");
  EXPECT_TRUE(cfg);
  cfg->backends["svc"].servers["s1"].url = url;
  return *cfg;
}

class HostileTest : public ::testing::Test {
 protected:
  void Start(RecordingBackend& backend, GlobalConfig g = Engine(), Server::Options options = {.threads = 2}) {
    engine_ = std::make_unique<Server>(std::move(g), options);
    ASSERT_TRUE(engine_->Start());
    engine_->ApplyConfiguration(Routes(backend.url()));
  }
  void TearDown() override {
    if (engine_) engine_->Stop();
  }
  uint16_t web() { return engine_->Port("web"); }

  std::unique_ptr<Server> engine_;
};

size_t Count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(HostileTest, SmugglingShapesAreRefusedOrNormalised) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: front.test\r\n\r\n";
  const std::string long_ext(256 * 1024, 'e');
  struct Case {
    const char* name;
    std::string request;
    unsigned status;           // 0: the engine closes without an answer
    const char* upstream_has;  // in what the backend got, when forwarded
  };
  const Case cases[] = {
      {"coding after chunked", "POST /a HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
                                   smuggled, 400, nullptr},
      {"gzip only", "POST /a HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400, nullptr},
      {"identity only", "POST /a HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400,
       nullptr},
      {"two fields, last not chunked",
       "POST /a HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" +
           smuggled, 400, nullptr},
      {"chunked twice",
       "POST /a HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, 400,
       nullptr},
      {"length and chunked", "POST /a HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n0\r\n\r\n" + smuggled, 400, nullptr},
      {"same length twice", "POST /a HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       200, "\r\nhello"},
      {"same length in a list", "POST /a HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5, 5\r\n\r\nhello", 200,
       "\r\nhello"},
      {"different lengths", "POST /a HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400, nullptr},
      {"different lengths in a list", "POST /a HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5, 6\r\n\r\nhello!", 400,
       nullptr},
      {"signed length", "POST /a HTTP/1.1\r\nHost: front.test\r\nContent-Length: +5\r\n\r\nhello", 400, nullptr},
      {"bad chunk size", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       400, nullptr},
      {"chunk size overflow", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "1000000000000000000005\r\nhello\r\n0\r\n\r\n", 400, nullptr},
      {"no host", "GET /a HTTP/1.1\r\n\r\n", 400, nullptr},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: front.test\r\nHost: other.test\r\n\r\n", 400, nullptr},
      {"absolute form", "GET http://abs.test/abs/x?q=1 HTTP/1.1\r\nHost: other.test\r\n\r\n", 200,
       "GET /abs/x?q=1 HTTP/1.1\r\n"},
      {"absolute form routes by its authority", "GET http://abs.test/abs/y HTTP/1.1\r\nHost: other.test\r\n\r\n", 200,
       "X-Front: byhost"},
      // Framing that the parser would read on (waiting for a CR LF, or for
      // 2^64 - 1 bytes) is refused at once.
      {"bare LF after a chunk size", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "5\nhello\r\n0\r\n\r\n", 400, nullptr},
      {"bare LF only", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n",
       400, nullptr},
      {"bare LF after chunk data", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5\r\nhello\n0\r\n\r\n", 400, nullptr},
      {"bare LF in a trailer", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "0\r\nX-T: 1\n\r\n", 400, nullptr},
      {"chunk size of 2^64 - 1", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "FFFFFFFFFFFFFFFF\r\nhello", 400, nullptr},
      {"chunk size of 2^63", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "8000000000000000\r\nhello", 400, nullptr},
      {"space inside a chunk size", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "5 5\r\nhello\r\n0\r\n\r\n", 400, nullptr},
      {"chunks with an extension and a trailer",
       "POST /a HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n"
       "005 ; name=value\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 200, "\r\nhello\r\n"},
      {"endless chunk extension", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
                                      long_ext, 400, nullptr},
      {"endless trailer", "POST /bad HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
                              long_ext, 400, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend backend;
    Start(backend);
    RawClient client(web());
    client.Send(c.request);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    // Whatever follows the refused request must not reach the backend.
    if (c.status != 200) {
      EXPECT_EQ(client.Read().result_int(), 0u);
    }
    const std::string got = backend.Received();
    EXPECT_EQ(Count(got, "/smuggled"), 0u) << got;
    if (c.status == 200) {
      EXPECT_TRUE(Eventually([&] { return backend.Received().find(c.upstream_has) != std::string::npos; }))
          << backend.Received();
      EXPECT_EQ(Count(backend.Received(), "Content-Length"), c.request.find("Content-Length") != std::string::npos
                                                                 ? 1u : 0u);
    } else {
      EXPECT_EQ(backend.requests(), 0) << got;
    }
    engine_->Stop();
    engine_.reset();
  }
}

TEST_F(HostileTest, RequestsThatMayHaveBeenWrittenAreNotSentTwice) {
  struct Case {
    const char* name;
    std::string second;
    unsigned status;
    int sent;  // times the second request reached the backend
  };
  const Case cases[] = {
      {"POST", "POST /p HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5\r\n\r\nhello", 502, 1},
      {"PATCH without a body", "PATCH /p HTTP/1.1\r\nHost: front.test\r\nContent-Length: 0\r\n\r\n", 502, 1},
      // Idempotent: once more on a fresh connection.
      {"GET", "GET /g HTTP/1.1\r\nHost: front.test\r\n\r\n", 200, 2},
      {"PUT", "PUT /u HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5\r\n\r\nhello", 200, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend backend(RecordingBackend::kDropSecond);
    Start(backend);
    RawClient client(web());
    client.Send("GET /first HTTP/1.1\r\nHost: front.test\r\n\r\n");
    ASSERT_EQ(client.Read().result_int(), 200u);
    client.Send(c.second);
    EXPECT_EQ(client.Read().result_int(), c.status);
    const std::string line = c.second.substr(0, c.second.find(" HTTP/1.1"));
    EXPECT_EQ(Count(backend.Received(), line + " "), static_cast<size_t>(c.sent)) << backend.Received();
    engine_->Stop();
    engine_.reset();
  }
}

TEST_F(HostileTest, BackendWithoutAnswerGetsTheClientA504) {
  RecordingBackend backend(RecordingBackend::kSilent);
  Start(backend, Engine(), {.threads = 2, .relay_timeout = 300ms});
  RawClient client(web());
  client.Send("GET /a HTTP/1.1\r\nHost: front.test\r\n\r\n");
  EXPECT_EQ(client.Read().result_int(), 504u);
}

TEST_F(HostileTest, ClientThatGoesAwayCancelsTheUpstreamExchange) {
  RecordingBackend backend(RecordingBackend::kSilent);
  Start(backend);
  {
    RawClient client(web());
    client.Send("GET /a HTTP/1.1\r\nHost: front.test\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return backend.requests() == 1; }));
  }
  EXPECT_TRUE(Eventually([&] { return backend.closed() == 1; }));
}

// A client that sends its request head slower than the head's time allows
// is closed (slowloris); one that waits between requests longer than that is
// not, as long as each head comes in time.
TEST_F(HostileTest, SlowRequestHeadIsClosedButIdleKeepAliveIsNot) {
  RecordingBackend backend;
  GlobalConfig g = Engine();
  g.respondingTimeouts.readHeaderTimeout = 400ms;
  Start(backend, std::move(g));
  {
    RawClient slow(web());
    slow.Send("GET /slow HTTP/1.1\r\nHost: front.test\r\n");
    bool closed = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!closed && std::chrono::steady_clock::now() < end) {
      // A field every 100 ms: each read sees bytes, the head never ends.
      boost::system::error_code ec;
      asio::write(slow.socket(), asio::buffer(std::string("X-Drip: 1\r\n")), ec);
      pollfd p{slow.socket().native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        char c;
        closed = ::recv(slow.socket().native_handle(), &c, 1, 0) <= 0;
      }
      closed = closed || ec;
    }
    EXPECT_TRUE(closed) << "a head dripping in for 10 s was not cut off";
    EXPECT_EQ(backend.requests(), 0);
  }
  RawClient patient(web());
  for (int i = 0; i < 2; ++i) {
    patient.Send("GET /patient HTTP/1.1\r\nHost: front.test\r\n\r\n");
    EXPECT_EQ(patient.Read().result_int(), 200u) << "request " << i;
    // Longer than the head's time, shorter than the keep-alive time.
    pollfd p{patient.socket().native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 600), 0) << "the idle connection was closed";
  }
}

TEST_F(HostileTest, ClientsThatSendNothingLeaveNoHalfClosedSockets) {
  RecordingBackend backend;
  Start(backend);
  for (int i = 0; i < 3000; ++i) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), web()});
  }
  // CLOSE-WAIT sockets of the engine's port (state 08 in /proc/net/tcp).
  auto close_wait = [this] {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", web());
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      if (state == "08" && local.size() > 5 && local.substr(local.size() - 4) == port_hex) ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return close_wait() == 0; }, 1s)) << close_wait() << " in CLOSE-WAIT";
}

// Resident memory of this process (engine and clients together).
size_t RssBytes() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// One HTTP/2 frame.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((stream >> shift) & 0xff);
  f.append(payload);
  return f;
}

// Writes `head`, then `filler` bytes up to `total` or until the engine
// closes; returns what the engine answered first.
std::string Flood(uint16_t port, const std::string& head, char filler, size_t total) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  asio::write(s, asio::buffer(head), ec);
  const std::string piece(64 * 1024, filler);
  for (size_t sent = 0; !ec && sent < total; sent += piece.size()) asio::write(s, asio::buffer(piece), ec);
  std::string got(64, '\0');
  timeval tv{20, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t n = ::recv(s.native_handle(), got.data(), got.size(), 0);
  got.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return got;
}

TEST_F(HostileTest, MemoryStaysBoundedUnderOversizedHeadersWhileOthersAreServed) {
  RecordingBackend backend;
  Start(backend);
  const size_t before = RssBytes();
  std::atomic<bool> done{false};
  std::atomic<int> served{0}, failed{0};
  std::thread others([&] {
    while (!done) {
      RawClient c(web());
      c.Send("GET /other HTTP/1.1\r\nHost: front.test\r\n\r\n");
      if (c.Read().result_int() == 200) ++served;
      else ++failed;
    }
  });
  std::string extension_answer, trailer_answer;
  std::thread extension([&] {
    extension_answer = Flood(web(), "POST /x HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n5;", 'e',
                             64 << 20);
  });
  std::thread trailer([&] {
    trailer_answer = Flood(web(), "POST /x HTTP/1.1\r\nHost: front.test\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: ",
                           't', 64 << 20);
  });
  // HPACK: one 4,000-byte table entry, then header blocks that name it
  // 16,000 times each (64 MB decoded per block).
  size_t resets = 0;
  {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), web()});
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "");
    std::string first = "\x82\x86\x84\x41\x01" "a" "\x40\x01x\x7f";
    size_t len = 4000 - 127;
    while (len >= 128) {
      first += static_cast<char>(0x80 | (len & 0x7f));
      len >>= 7;
    }
    first += static_cast<char>(len);
    first += std::string(4000, 'v');
    out += Frame(1, 5, 1, first);
    for (uint32_t id = 3; id < 3 + 2 * 20; id += 2) {
      out += Frame(1, 5, id, "\x82\x86\x84\x41\x01" "a" + std::string(16000, '\xbe'));
    }
    boost::system::error_code ec;
    asio::write(s, asio::buffer(out), ec);
    // The answers: a reset for each stream past the header-list limit.
    timeval tv{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string in;
    char buf[16384];
    while (resets < 20) {
      const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      resets = 0;
      for (size_t at = 0; at + 9 <= in.size();) {
        const size_t flen = (static_cast<uint8_t>(in[at]) << 16) | (static_cast<uint8_t>(in[at + 1]) << 8) |
                            static_cast<uint8_t>(in[at + 2]);
        if (at + 9 + flen > in.size()) break;
        if (in[at + 3] == 3) ++resets;  // RST_STREAM
        at += 9 + flen;
      }
    }
  }
  extension.join();
  trailer.join();
  EXPECT_TRUE(Eventually([&] { return served.load() > 0; }));
  done = true;
  others.join();
  EXPECT_EQ(resets, 20u);
  EXPECT_TRUE(extension_answer.starts_with("HTTP/1.1 400")) << extension_answer;
  EXPECT_TRUE(trailer_answer.starts_with("HTTP/1.1 400")) << trailer_answer;
  EXPECT_EQ(failed.load(), 0);
  const size_t after = RssBytes();
  EXPECT_LT(after > before ? after - before : 0, size_t{96} << 20) << before << " -> " << after;
}


}  // namespace
}  // namespace zv::platform::gantry
