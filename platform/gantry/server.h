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

enum class LogLevel { kTrace, kDebug, kInfo, kWarning, kError };

// The engine's own log lines.
using LogHook = std::function<void(LogLevel, std::string_view message)>;
// One access-log record per request: the selected fields and headers.
using AccessLogHook = std::function<void(const nlohmann::ordered_json& record)>;
// Called with each configuration the engine has applied (from the provider's
// thread; must not block for long).
using ConfigListener = std::function<void(const Configuration&)>;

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
};

// A synchronous handler; it runs on the engine's small worker pool, never on
// an I/O thread, so it may block.
using ApiHandler = std::function<void(const ApiRequest&, ApiResponse&)>;

// The internal routes of one entry point (API, ping, and whatever the
// embedding program adds). Tried before the frontends; a path that matches a
// route but not its methods answers 405.
class InternalRouter {
 public:
  // `path` is a template in which "{name}" marks one path segment.
  void Handle(std::vector<std::string> methods, std::string path, ApiHandler handler);

  struct Found {
    const ApiHandler* handler = nullptr;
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
  };
  std::vector<Entry> routes_;
};

class Server {
 public:
  struct Options {
    int threads = 0;             // I/O threads; 0 = one per core
    int api_threads = 4;         // workers for internal handlers
    size_t relay_buffer = 128 * 1024;  // relay bytes per connection, allocated when a body streams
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

  struct Impl;

 private:
  GlobalConfig global_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::platform::gantry
