#pragma once

// Private to the engine: what a Server is made of and what its sessions
// share. The workers each own an io_context, their acceptors, sessions and
// upstream pools, and are only touched from their own thread once started;
// the published snapshot is swapped under its mutex and read lock-free
// through a version counter.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/gantry/access_log.h"
#include "platform/gantry/backends.h"
#include "platform/gantry/conn.h"
#include "platform/gantry/file_provider.h"
#include "platform/gantry/h2.h"
#include "platform/gantry/internal_answer.h"
#include "platform/gantry/server.h"

namespace zv::platform::gantry {

struct Session;

// What the request path reads: the compiled routes and the access-log
// field selection, replaced whole.
struct Snapshot {
  std::shared_ptr<const Table> table;
  std::shared_ptr<const LogSelection> fields;
};

// One I/O thread and what only it touches.
struct Worker {
  // Room for the state of requests in progress (see PooledExchange). Before
  // `ioc`, so that it outlives the coroutines the io_context destroys.
  std::vector<std::unique_ptr<unsigned char[]>> spare_exchanges;
  // Only this worker's thread runs the loop and touches its sockets (other
  // threads post to it): the reactor's per-socket locks are left out.
  boost::asio::io_context ioc{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::thread thread;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::list<Session*> sessions;
  // Idle upstream connections by "scheme://host:port".
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> pool;
  // Cached snapshot, refreshed when the server's version moves.
  uint64_t version = 0;
  std::shared_ptr<const Snapshot> snapshot;
  std::atomic<uint64_t> requests{0};
  std::array<std::atomic<uint64_t>, 600> status_counts{};
  // Relay buffers that sessions hand back between requests, so that an idle
  // connection holds none and a busy one gets one without allocating.
  std::vector<std::unique_ptr<char[]>> spare_relays;
  // The same for the buffers that requests and upstream answers are read
  // into, and for the strings heads are built in.
  std::vector<boost::beast::flat_buffer> spare_read_buffers;
  std::vector<std::string> spare_heads;
  // HTTP/2 backend connections, and what every HTTP/2 session of the worker shares.
  std::shared_ptr<H2Pool> h2_pool;
  H2Env h2_env;
  std::shared_ptr<const H2Env> h2_shared;  // the same, for HTTP/1.1 requests to HTTP/2 backends

  void CountStatus(unsigned status) {
    status_counts[std::min(status, 599u)].fetch_add(1, std::memory_order_relaxed);
  }
};

struct EntryPointRt {
  std::string name;
  EntryPoint config;
  std::unique_ptr<InternalRouter> router;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain HTTP
  uint16_t port = 0;
  // The engine's own API or ping: served up to the descriptor limit, while
  // the other entry points stop short of it.
  bool reserved = false;
};

class Engine {
 public:
  Engine(const GlobalConfig& global, Server::Options options);

  const GlobalConfig& global;
  Server::Options options;
  LogHook log;
  AccessLogHook access_log;
  RequestObserver observer;
  std::vector<ConfigListener> listeners;
  std::vector<std::unique_ptr<EntryPointRt>> entry_points;
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<boost::asio::thread_pool> api_pool;
  std::unique_ptr<SlowExecutor> slow_pool;  // the internal routes that asked for it
  std::shared_ptr<boost::asio::ssl::context> upstream_tls;     // for https backends
  std::shared_ptr<boost::asio::ssl::context> upstream_tls_h2;  // the same, offering h2

  // Idle upstream connections each worker keeps per backend server (beyond
  // it for a second at most): its share of maxIdleConnsPerHost, so that all
  // of them keep no more.
  size_t idle_per_worker = 1;

  std::atomic<bool> stopping{false};
  std::atomic<int> sessions_open{0};
  std::atomic<int> requests_active{0};
  std::atomic<uint64_t> request_count{0};
  std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();

  FileProvider files;

  // Descriptors: client connections beyond `session_cap` on unreserved
  // entry points are closed at once; when accept runs out of descriptors,
  // the spare is given up to take one waiting connection off the queue.
  int session_cap = 1 << 30;
  int spare_fd = -1;
  std::mutex spare_mu;
  std::atomic<int64_t> shed_logged_ms{0};  // when shedding was last logged
  std::atomic<uint64_t> shed{0};            // connections shed since
  // Sizes the cap from RLIMIT_NOFILE and takes the spare descriptor.
  void ReserveDescriptors();
  void ReleaseDescriptors();
  // Notes a shed connection; logs at most once a second.
  void NoteShed(std::string_view why);
  // Takes one connection off `acc`'s queue with the spare descriptor and closes it.
  void ShedOne(boost::asio::ip::tcp::acceptor& acc);
  bool started = false;
  bool closed = false;
  std::mutex apply_mu;  // one configuration applied at a time

  void Log(LogLevel level, std::string_view msg) const {
    if (log) log(level, msg);
  }
  AccessLogSink LogSink() { return AccessLogSink{&access_log, &request_count, &log}; }

  // Replaces the table and/or the fields (null keeps the current one).
  void Publish(std::shared_ptr<const Table> table, std::shared_ptr<const AccessLogFields> fields);
  // The snapshot as `w` sees it, refreshed when a newer one was published.
  std::shared_ptr<const Snapshot> Current(Worker& w);
  // The latest snapshot, from any thread.
  std::shared_ptr<const Snapshot> Latest() const;

  EntryPointRt* FindEntryPoint(std::string_view name);

  // The engine's API and ping routes on their entry points.
  void AddEngineRoutes();
  // Routes an HTTP/2 request; `server` is the one already picked for an
  // HTTP/1.1 request going to an HTTP/2 backend.
  void RouteH2(Worker& w, const EntryPointRt& ep, const std::string& client_ip, uint16_t client_port,
               const H2Request& req, H2Decision& out, const ServerRt* server = nullptr);
  boost::asio::awaitable<void> Accept(Worker& w, boost::asio::ip::tcp::acceptor& acc, EntryPointRt& ep);
  // Runs `session` (listed among its worker's) until it closes, parked
  // between its requests.
  void Launch(std::shared_ptr<Session> session);
  // Enforces the deadlines of the worker's connections.
  boost::asio::awaitable<void> Sweep(Worker& w);

 private:
  mutable std::mutex snapshot_mu_;
  std::shared_ptr<const Snapshot> snapshot_;  // guarded by snapshot_mu_
  std::atomic<uint64_t> version_{1};
};

}  // namespace zv::platform::gantry
