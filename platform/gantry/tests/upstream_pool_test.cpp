// The engine's upstream connections: a backend that restarts while requests
// keep coming (the connections its old process closed are never used), and
// the cap on idle connections per backend, whatever the client's protocol.

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "platform/gantry/server.h"
#include "platform/gantry/tests/test_backend.h"
#include "platform/testing/sync.h"

extern char** environ;

namespace zv::platform::gantry {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using platform::testing::Eventually;

// An HTTP/1.1 origin on a port of its own that can be stopped (every
// connection closed, as when its process ends) and started again on the
// same port. Answers every request "200 ok" with keep-alive.
class RestartableOrigin {
 public:
  RestartableOrigin() { Start(); }
  ~RestartableOrigin() { Stop(); }

  void Start() {
    ioc_ = std::make_unique<asio::io_context>();
    tcp::acceptor acc(*ioc_);
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    acc.open(ep.protocol());
    acc.set_option(asio::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    port_ = acc.local_endpoint().port();
    asio::co_spawn(*ioc_, Accept(std::move(acc)), asio::detached);
    thread_ = std::thread([io = ioc_.get()] { io->run(); });
  }
  // Returns once every connection is closed.
  void Stop() {
    if (!ioc_) return;
    ioc_->stop();
    thread_.join();
    ioc_.reset();  // the coroutines and their sockets go with it
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  asio::awaitable<void> Accept(tcp::acceptor acc) {
    while (true) {
      auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), Serve(std::move(sock)), asio::detached);
    }
  }
  static asio::awaitable<void> Serve(tcp::socket sock) {
    beast::flat_buffer buf;
    while (true) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(sock, buf, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "ok";
      res.keep_alive(true);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  uint16_t port_ = 0;
  std::unique_ptr<asio::io_context> ioc_;
  std::thread thread_;
};

using testing::OneRoute;

std::unique_ptr<Server> StartEngine(const std::string& backend_url, int max_idle, int threads) {
  GlobalConfig g;
  g.entryPoints["web"].address = "127.0.0.1:0";
  g.maxIdleConnsPerHost = max_idle;
  CompleteGlobalConfig(g);
  auto engine = std::make_unique<Server>(std::move(g), Server::Options{.threads = threads});
  EXPECT_TRUE(engine->Start());
  engine->ApplyConfiguration(OneRoute(backend_url));
  return engine;
}

// Requests (PATCH, which is never sent twice) from `clients` keep-alive
// connections at once, until told to stop; each answer's status is kept
// with the time its request began.
class Load {
 public:
  Load(uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port] { Run(port); });
  }
  ~Load() { Stop(); }
  // Holds new requests back until Resume; returns once none is in flight.
  void Pause() {
    paused_ = true;
    EXPECT_TRUE(Eventually([&] { return in_flight_ == 0; })) << in_flight_ << " requests still in flight";
  }
  void Resume() {
    {
      std::lock_guard lock(pause_mu_);
      paused_ = false;
    }
    resumed_.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lock(pause_mu_);
      stop_ = true;
    }
    resumed_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Answers other than 200 to requests begun at `since` or later.
  std::vector<unsigned> FailuresSince(Clock::time_point since) {
    std::lock_guard lock(mu_);
    std::vector<unsigned> out;
    for (const auto& [at, status] : answers_) {
      if (at >= since && status != 200) out.push_back(status);
    }
    return out;
  }
  size_t AnsweredSince(Clock::time_point since) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [at, status] : answers_) n += at >= since && status == 200;
    return n;
  }

 private:
  void Run(uint16_t port) {
    asio::io_context ioc;
    std::optional<tcp::socket> sock;
    beast::flat_buffer buf;
    while (!stop_) {
      if (paused_) {
        std::unique_lock lock(pause_mu_);
        resumed_.wait(lock, [&] { return !paused_ || stop_; });
        continue;
      }
      ++in_flight_;
      if (paused_) {
        --in_flight_;
        continue;
      }
      if (!sock) {
        sock.emplace(ioc);
        boost::system::error_code ec;
        sock->connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) {
          sock.reset();
          --in_flight_;
          continue;
        }
        buf.clear();
      }
      http::request<http::string_body> req{http::verb::patch, "/item", 11};
      req.set(http::field::host, "front.test");
      req.body() = std::string(100, 'p');
      req.prepare_payload();
      const auto began = Clock::now();
      boost::system::error_code ec;
      http::write(*sock, req, ec);
      http::response<http::string_body> res;
      if (!ec) http::read(*sock, buf, res, ec);
      {
        std::lock_guard lock(mu_);
        answers_.emplace_back(began, ec ? 0u : res.result_int());
      }
      if (ec || !res.keep_alive()) sock.reset();
      --in_flight_;
    }
  }

  std::mutex pause_mu_;  // orders the ends of a pause and of the load with the waits for them
  std::condition_variable resumed_;
  std::atomic<bool> stop_{false};    // set under pause_mu_
  std::atomic<bool> paused_{false};  // cleared under pause_mu_
  std::atomic<int> in_flight_{0};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, unsigned>> answers_;  // guarded by mu_
};

// A backend that restarts under load: once it listens again, no request is
// answered 502, though the pooled connections to its old process were all
// closed by it and PATCH may not be sent twice. (The load pauses over the
// restart, so that the pool holds every connection the old process had.)
TEST(UpstreamPoolTest, BackendRestartedUnderLoadGetsNo502OnceItIsUp) {
  RestartableOrigin origin;
  auto engine = StartEngine(origin.url(), 64, 2);
  Load load(engine->Port("web"), 16);
  ASSERT_TRUE(Eventually([&] { return load.AnsweredSince(Clock::time_point{}) > 500; }));
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    load.Pause();
    origin.Stop();
    origin.Start();
    const auto up = Clock::now();
    load.Resume();
    ASSERT_TRUE(Eventually([&] { return load.AnsweredSince(up) > 500; }));
    const auto failures = load.FailuresSince(up);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first with " << failures.front();
  }
  load.Stop();
  engine->Stop();
}

// Connections of this process to `port` in state ESTABLISHED: the engine's
// upstream connections to a backend listening there.
int EstablishedTo(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
  int n = 0;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state;
    fields >> sl >> local >> remote >> state;
    if (state == "01" && remote.ends_with(port_hex)) ++n;
  }
  return n;
}

// Starts h2load with `args`; its process id.
pid_t SpawnH2load(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"h2load", "-t", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, "h2load", &actions, nullptr, raw.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Many requests with a body at once from one client, each on a connection
// of its own to the backend (it answers after a while): once the client has
// left, whether it waited for the answers or not, the engine keeps no more
// connections to the backend than its cap of idle ones. HTTP/2 clients (the
// streams of one connection, each an HTTP/1.1 exchange upstream) and
// HTTP/1.1 ones alike.
TEST(UpstreamPoolTest, IdleConnectionsReturnToTheCapOnceTheClientLeaves) {
  constexpr int kCap = 4;
  constexpr int kRequests = 120;
  const std::string n = std::to_string(kRequests);
  testing::Scratch scratch;
  const std::string body = scratch.Path("body");
  std::ofstream(body) << "x";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // of h2load
    bool leaves_early;
  };
  const Case cases[] = {
      {"HTTP/2, answers awaited", {"-c", "1", "-m", n}, false},
      {"HTTP/2, client gone before the answers", {"-c", "1", "-m", n}, true},
      {"HTTP/1.1, answers awaited", {"--h1", "-c", n, "-m", "1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestBackend backend("b");
    auto engine = StartEngine(backend.url(), kCap, 2);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-n", n, "-d", body,
                             "http://127.0.0.1:" + std::to_string(engine->Port("web")) + "/slow/700"});
    const pid_t load = SpawnH2load(args);
    ASSERT_GT(load, 0);
    // All of them upstream at once.
    EXPECT_TRUE(Eventually([&] { return EstablishedTo(backend.port()) >= kRequests * 3 / 4; }, 20s, 10ms))
        << EstablishedTo(backend.port()) << " connections to the backend";
    if (c.leaves_early) ::kill(load, SIGKILL);
    int status = 0;
    ::waitpid(load, &status, 0);
    if (!c.leaves_early) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(backend.requests(), kRequests);
    }
    EXPECT_TRUE(Eventually([&] { return EstablishedTo(backend.port()) <= kCap; }, 5s, 10ms))
        << EstablishedTo(backend.port()) << " connections to the backend, the cap is " << kCap;
    engine->Stop();
  }
}

}  // namespace
}  // namespace zv::platform::gantry
