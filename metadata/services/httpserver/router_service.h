// The metadata service's HTTP front. RouterMiddlewareService supplies the
// middlewares every request passes, in this order: the "Server" header, the
// tracing span, the trace id, the request log (one line per request in the
// request log), and the recovery of a failing handler (500 with a unique
// error code). RouterService builds the engine with them, serves it on
// localhost at metadata.port until closed, and names APM transactions.
//
// Both services are built once at start-up; the middlewares keep no request
// state outside the request and are shared by every request task. Run blocks
// its caller until Close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/common/context/container/container.h"
#include "metadata/services/auth/authorization.h"
#include "metadata/services/server/server_bearer.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/http/server/router.h"
#include "platform/http/server/server.h"

namespace zv::metadata::services::httpserver {

using ::zv::metadata::common::context::container::AppContainer;
namespace http = ::zv::platform::http;

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class RouterMiddlewareService {
 public:
  struct Loggers {
    std::shared_ptr<commons::log::Logger> error;         // "router"
    std::shared_ptr<commons::log::Logger> plain;         // bare lines into the service log
    std::shared_ptr<commons::log::Logger> request;       // bare lines into the request log
    std::shared_ptr<commons::log::Logger> only_service;  // the service log without console copy
  };
  RouterMiddlewareService(Loggers loggers, std::shared_ptr<base::ConfigBearer> config,
                          std::shared_ptr<server::ServerBearer> server_bearer, std::string version, WallClock now);

  // Sets "Server" to "Zorvik Metadata/" and the version.
  http::Middleware AddHeaders() const;
  Status Close() { return Ok(); }
  // Continues the trace the request names, under a server span.
  http::Middleware ExtractOpentracing() const;
  // One request-log line per request whose path is not in `skip`.
  http::Middleware HandleRequestLogs(std::vector<std::string> skip = {}) const;
  // Puts "traceid" and "uber-trace-id" of the request's span on the request.
  http::Middleware SetTraceId() const;
  // The configuration summary and the completion line of start-up.
  void ShowStartupMessages(const zv::Context& ctx) const;
  // Answers a failure that escaped the rest of the chain with 500 and a
  // unique error code, which the "[PANIC]" line of the service log repeats.
  http::Middleware UnexpectedPanicRecovery() const;

 private:
  Loggers loggers_;
  std::shared_ptr<base::ConfigBearer> config_;
  std::shared_ptr<server::ServerBearer> serverBearer_;
  std::string version_;
  WallClock now_;
};

struct RouterServiceOptions {
  // Guards "/debug/pprof" (AuthRequired, then AdminRequired); without it the
  // profiling routes wait for ServeProfiling.
  std::shared_ptr<auth::AuthorizationService> auth;
  WallClock now;         // empty: the system clock
  std::string version;   // empty: the build's version
  std::string address;   // empty: "localhost:" and metadata.port
};

class RouterService {
 public:
  RouterService(const AppContainer& container, std::shared_ptr<server::ServerBearer> server_bearer,
                RouterServiceOptions options = {});
  ~RouterService();

  // Closes the HTTP server: no new connections, requests in flight get up to
  // `grace` to be answered, then every connection closes; Run then returns.
  // Without a grace time (the default) it closes at once.
  Status Close(std::chrono::milliseconds grace = std::chrono::milliseconds(0));
  // Mounts the profiling routes under "/debug/pprof" behind `auth`'s
  // AuthRequired and AdminRequired when profiling is enabled; once only.
  // Called before Run, while no request is served.
  void ServeProfiling(auth::AuthorizationService& auth);
  // The engine on which the query API registers its routes.
  http::Router& Engine() { return engine_; }
  // What a request must pass before its body is read; before Run.
  void SetBodyGate(http::BodyGate gate) { body_gate_ = std::move(gate); }
  http::Handler Handler() const { return engine_.AsHandler(); }
  // Listens and serves until Close. A listen failure logs "Could not start
  // server. Error: %+v" at panic level and ends start-up.
  void Run(const zv::Context& ctx);
  // The bound port once Run listens; 0 before.
  int Port() const;
  // The fixed heads of the given route patterns become the endpoints that
  // name APM transactions.
  void SetNewRelicMetricsEndpoints(const std::vector<std::string>& route_patterns);
  // "<method> <endpoint>" for the first endpoint that prefixes `path`, else
  // "<method> UNMAPPED_ENDPOINT".
  std::string MetricName(std::string_view method, std::string_view path) const;

 private:
  http::Router engine_;
  http::BodyGate body_gate_;  // set before Run
  std::shared_ptr<base::ConfigBearer> config_;
  std::unique_ptr<RouterMiddlewareService> middlewares_;
  std::vector<std::string> newRelicMetricEndpoints_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::string address_;
  mutable std::mutex mu_;
  std::condition_variable closed_cv_;
  std::unique_ptr<http::Server> server_;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  bool profiling_mounted_ = false;
};

// The fixed head of a route pattern: cut before "/*", "*", "/:" and ":".
std::string cleanRoutePathFromParameters(std::string path);

// The request-log line of one request (eleven fields joined by "|").
struct RequestLogFields {
  std::chrono::system_clock::time_point end;
  std::string trace_id, client_ip, user, method, path, raw_query;
  int status = 0;
  std::int64_t response_size = -1, request_size = -1, duration_ms = 0;
  std::string user_agent;
};
std::string FormatRequestLogLine(const RequestLogFields& f);

}  // namespace zv::metadata::services::httpserver
