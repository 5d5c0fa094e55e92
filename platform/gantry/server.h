#pragma once

// The proxy engine: HTTP/1.1 and HTTP/2 entry points, plain (HTTP/2 by its
// preface) or TLS (HTTP/2 by ALPN), on Asio/Beast and nghttp2 (one io_context
// per thread, SO_REUSEPORT acceptors, C++20 coroutines), the route table of
// the file provider swapped atomically on every applied configuration,
// upstream pools per thread (keep-alive HTTP/1.1 to "http" and "https"
// origins; HTTP/2 streams multiplexed to "h2c" origins, and to "http" and
// "https" ones for HTTP/2 clients, so gRPC passes through whole; HTTP/1.1 to
// an "https" origin that chooses it by ALPN), bodies
// streamed both ways, protocol switches tunnelled, the engine's API and ping
// (over either protocol), and graceful stop (GOAWAY for HTTP/2 clients).
//
// Thread safety: the setters of hooks, AddConfigListener and InternalRouterOf
// (with the routes added to it) are for the time before Start. Start, Stop,
// Close, SetAccessLogFields, ApplyConfiguration, CurrentConfiguration and Port
// may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/fields.hpp>
#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/gantry/config.h"
#include "platform/gantry/dynamic.h"

namespace zv::platform::gantry {

class Engine;

enum class LogLevel { kTrace, kDebug, kInfo, kWarning, kError };

// The engine's own log lines.
using LogHook = std::function<void(LogLevel, std::string_view message)>;
// One access-log record per request: the selected fields and headers as the
// members of a JSON object, without its braces ("" when none is selected).
// The text lives for the call only; called on I/O threads, it must not block.
using AccessLogHook = std::function<void(std::string_view members)>;
// Called with each configuration the engine has applied (from the provider's
// thread; must not block for long).
using ConfigListener = std::function<void(const Configuration&)>;

// A client's request as its entry point starts handling it, proxied or
// internal (API, ping); the views live for the call only.
struct RequestStart {
  std::string_view entry_point;
  std::string_view method;
  std::string_view path;
};
// How it ended: the status given to the client (0 when none was, e.g. the
// client went away first) and the time since its start.
struct RequestEnd {
  unsigned status = 0;
  std::chrono::steady_clock::duration duration{};
};
using RequestEndHook = std::function<void(const RequestEnd&)>;
// Called on an I/O thread when a request starts; what it returns (possibly
// empty) is called once when that request ends. Both must not block.
using RequestObserver = std::function<RequestEndHook(const RequestStart&)>;

// A request handed to an internal (API) route. The body is read whole.
struct ApiRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;
  std::map<std::string, std::string> params;  // "{name}" segments of the route
  boost::beast::http::fields headers;
  std::string body;
  std::string remote_addr;
};

struct ApiResponse {
  unsigned status = 200;
  boost::beast::http::fields headers;
  std::string body;
  // When set, the body is this regular file instead, streamed in chunks as
  // the client takes them; removed once answered (or not) if `remove_file`.
  std::string file;
  bool remove_file = false;
  // Called once the file answer is over (from any thread; must not block
  // for long): whether it was handed on whole.
  std::function<void(bool whole)> file_done;
};

// A synchronous handler; it runs on the engine's small worker pool (or, for a
// route added as slow, on the slow executor), never on an I/O thread, so it
// may block.
using ApiHandler = std::function<void(const ApiRequest&, ApiResponse&)>;

// The internal routes of one entry point (API, ping, and whatever the
// embedding program adds). Tried before the frontends; a path that matches a
// route but not its methods answers 405.
class InternalRouter {
 public:
  // `path` is a template in which "{name}" marks one path segment. A `slow`
  // handler runs on an executor of its own (Options::slow_api_threads), so
  // it never holds a worker the quick routes need.
  void Handle(std::vector<std::string> methods, std::string path, ApiHandler handler, bool slow = false);

  struct Found {
    const ApiHandler* handler = nullptr;
    bool slow = false;
    bool method_mismatch = false;
    std::map<std::string, std::string> params;
  };
  Found Find(std::string_view method, std::string_view path) const;
  bool empty() const { return routes_.empty(); }

 private:
  struct Entry {
    std::vector<std::string> methods;
    std::vector<std::string> segments;
    ApiHandler handler;
    bool slow = false;
  };
  std::vector<Entry> routes_;
};

class Server {
 public:
  struct Options {
    int threads = 0;             // I/O threads; 0 = one per usable CPU (affinity, cgroup quota)
    int api_threads = 4;         // workers for internal handlers
    // Workers for the slow internal handlers, and how many of their requests
    // may wait or run at once (more are answered 503).
    int slow_api_threads = 2;
    int slow_api_queue = 16;
    size_t relay_buffer = 128 * 1024;  // relay bytes per connection, allocated when a body streams
    // A relay (HTTP/1.1 request or response, either side) that moves no byte
    // for this long is ended, and a backend that sends no response head
    // within it (when no response-header time-out is configured) gets the
    // client a 504. gRPC streams and protocol switches are exempt. 0: none.
    std::chrono::nanoseconds relay_timeout = std::chrono::seconds(180);
    // Each proxied request carries `hop_header` with the number of engines
    // it has passed; one arriving with `max_hops` or more is answered 508,
    // which ends a route that points back at its own engine.
    std::string hop_header = "X-Proxy-Hops";
    int max_hops = 8;
  };

  // `config` has been completed (CompleteGlobalConfig).
  explicit Server(GlobalConfig config);
  Server(GlobalConfig config, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetLogHook(LogHook hook);
  void SetAccessLogHook(AccessLogHook hook);
  void AddConfigListener(ConfigListener listener);
  // Sees every client request of every entry point (see RequestObserver).
  void SetRequestObserver(RequestObserver observer);
  // The internal router of an entry point of the configuration, or nullptr.
  InternalRouter* InternalRouterOf(std::string_view entry_point);

  // Replaces the access-log field and header selection for the requests that
  // start from now on.
  void SetAccessLogFields(AccessLogFields fields);

  // Opens every entry point, loads the route files and starts watching them.
  // Returns once listening; an address that cannot be bound is an error.
  zv::Status Start();

  // Stops accepting, closes idle connections, lets requests in flight finish
  // for at most lifeCycle.graceTimeOut, then closes everything. Blocks.
  void Stop();

  // Applies a configuration as the file provider would (validation, swap,
  // listeners). Used by the provider and by tests.
  void ApplyConfiguration(Configuration config);

  std::shared_ptr<const Configuration> CurrentConfiguration() const;

  // The bound port of an entry point (useful with port 0), or 0.
  uint16_t Port(std::string_view entry_point) const;

  const GlobalConfig& global() const { return global_; }

 private:
  GlobalConfig global_;
  std::unique_ptr<Engine> impl_;
};

}  // namespace zv::platform::gantry
