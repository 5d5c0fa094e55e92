// The router's life: building (Bootstrap), starting the servers and jobs,
// waiting for SIGINT or SIGTERM and stopping within the grace time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "commons/appinfo/appinfo.h"
#include "platform/signals/stop_signals.h"
#include "router/application/services/services.h"
#include "router/server/appcontext/appcontext.h"
#include "router/server/appcontext/entrypoint.h"
#include "router/utils/starttime/starttime.h"

namespace zv::router::application {

// The router's version: "1.4.3", the build's revision, "2020-08-30T14:35:46Z".
commons::appinfo::AppVersion RouterVersion();

// Start time of the process, read by the routing core.
using utils::starttime::kApplicationStartTimeKey;

// The application context and the entry points' interface belong to the
// server layer, which builds the entry points from that context.
namespace appcontext = server::appcontext;
using appcontext::EntrypointHandler;

// What the routing core hands the application: its two entry points and the
// registry steps of the start.
struct RoutingCore {
  std::shared_ptr<EntrypointHandler> grpc_server;
  std::shared_ptr<EntrypointHandler> gantry;
  std::function<zv::Status(const zv::Context&, bool ignore_persisted)> init_routes;
  std::function<void(const zv::Context&)> start_service_registry_streams;
};

// Builds the routing core from the application context and wires its
// components into `services` (the holder the context hands out) before
// building anything that reads them; the seam where the routing core plugs
// in. Null: the router runs without routing.
using RoutingCoreFactory = std::function<RoutingCore(const appcontext::Context&, services::Holder& services)>;

class Application {
 public:
  Application(appcontext::Context ctx, zv::CancelFunc cancel, RoutingCore core);

  const appcontext::Context& Context() const { return ctx_; }
  // Starts the gRPC server, the own routes, the proxy engine and the jobs; a
  // failing step throws panicutil::StartFailure (Stop still stops what started).
  void Start();
  // Blocks until the first SIGINT or SIGTERM and logs it; later ones are
  // absorbed.
  void Wait(platform::signals::StopSignals& signals);
  // Cancels the application context and waits, within the grace time, for
  // the gRPC server and then the proxy engine to finish.
  void Stop();

 private:
  appcontext::Context ctx_;
  zv::CancelFunc cancel_;
  RoutingCore core_;
  // Set by Start as it reaches each entry point; Stop waits for those only.
  bool grpcStarted_ = false;
  bool gantryStarted_ = false;
};

// Builds every component in order; a failure is fatal (status 1), a failed
// start-up step throws panicutil::StartFailure.
std::unique_ptr<Application> Bootstrap(const zv::Context& ctx, const RoutingCoreFactory& factory);

// The whole life of the router. A failed start-up step stops what already
// runs and joins every background task before its StartFailure goes on.
// `signals` were taken before any thread started.
void RunApplication(const zv::Context& ctx, const RoutingCoreFactory& factory,
                    platform::signals::StopSignals& signals);

// Parses the command line and runs; returns the exit status of a usage error
// or -version, 2 after a failed start-up step, and otherwise 0 once stopped.
int Main(int argc, char** argv, const RoutingCoreFactory& factory);

}  // namespace zv::router::application
