// The profiling listener: the process profiler's endpoints under "/pprof/"
// on a port of their own, without authentication (it listens on localhost
// unless configured otherwise). Start and Stop from one thread.
#pragma once

#include <memory>
#include <string>

#include "platform/http/server/router.h"
#include "platform/http/server/server.h"

namespace zv::replicator::services {

class ProfilingListener {
 public:
  explicit ProfilingListener(std::unique_ptr<zv::platform::http::Server> server) : server_(std::move(server)) {}
  ~ProfilingListener();
  // The bound "host:port".
  std::string Address() const;
  void Stop();

 private:
  std::unique_ptr<zv::platform::http::Server> server_;
};

// The "/pprof/..." routes: "/pprof/" (index, also for unknown names),
// "cmdline", "profile" (CPU, ?seconds=N, 30 by default), "symbol",
// "trace" (not offered by this process: 501), and the dumps "block", "heap",
// "threadcreate", "threads", "allocs" and "mutex".
void AddProfilingRoutes(zv::platform::http::Router& router);

// Nothing when disabled. Otherwise logs "registering profiling
// endpoints:<host>:<port>" and serves; a port that cannot be served is
// fatal. An empty host listens on every interface.
std::unique_ptr<ProfilingListener> RegisterProfiling(const std::string& host, int port, bool enabled);

}  // namespace zv::replicator::services
