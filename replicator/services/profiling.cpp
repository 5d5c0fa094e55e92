#include "replicator/services/profiling.h"

#include "commons/supportbundle/profiling/http/pprof.h"
#include "platform/http/url.h"
#include "replicator/log/log.h"

namespace zv::replicator::services {

namespace http = zv::platform::http;

ProfilingListener::~ProfilingListener() { Stop(); }

std::string ProfilingListener::Address() const {
  auto all = server_->Addresses();
  return all.empty() ? "" : all.front();
}

void ProfilingListener::Stop() {
  if (server_) (void)server_->Stop(std::chrono::seconds(5));
}

std::unique_ptr<ProfilingListener> RegisterProfiling(const std::string& host, int port, bool enabled) {
  if (!enabled) return nullptr;
  log::Get()->Info("registering profiling endpoints:", host + ":" + std::to_string(port));
  http::Router router;
  zv::commons::supportbundle::profiling::SetUpPprofRoutes(router.Group("/pprof"));
  http::ServerOptions opts;
  opts.addresses = {http::JoinHostPort(host, port)};
  opts.worker_threads = 4;
  // A CPU profile takes its time; the write limit covers only sending it.
  opts.write_timeout = std::chrono::seconds(60);
  auto server = std::make_unique<http::Server>(std::move(opts), router.AsHandler());
  if (auto st = server->Start(); !st) log::Fatal(st.error());
  return std::make_unique<ProfilingListener>(std::move(server));
}

}  // namespace zv::replicator::services
