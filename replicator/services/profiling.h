// The profiling listener: the runtime profiles of
// commons/supportbundle/profiling/http under "/pprof/" on a port of their
// own, without authentication (it listens on localhost unless configured
// otherwise). Start and Stop from one thread.
#pragma once

#include <memory>
#include <string>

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

// Nothing when disabled. Otherwise logs "registering profiling
// endpoints:<host>:<port>" and serves; a port that cannot be served is
// fatal. An empty host listens on every interface.
std::unique_ptr<ProfilingListener> RegisterProfiling(const std::string& host, int port, bool enabled);

}  // namespace zv::replicator::services
