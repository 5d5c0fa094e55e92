// The event program's life: the command line, Bootstrap (home,
// configuration, loggers, keys, the access service's identity, the
// application context), Start (listeners, join, servers), Wait (SIGINT or SIGTERM) and
// Stop. Start-up failures end the process: status 1 for fatal lines, 2 for
// the "could not start application, failed to ..." steps, which unwind to
// Main after what already runs was stopped and joined.
#pragma once

#include <memory>

#include "event/appcontext/appcontext.h"
#include "event/features/events/events.h"
#include "event/server/grpc/grpc.h"
#include "event/server/rest/rest.h"
#include "platform/signals/stop_signals.h"

namespace zv::event::application {

class Application {
 public:
  Application(appcontext::ContextPtr ctx, std::shared_ptr<server::rest::RouterService> rest,
              std::shared_ptr<server::grpc::Server> grpc);
  const appcontext::ContextPtr& Context() const { return ctx_; }
  // Listens, joins, serves; a failing step throws panicutil::StartFailure
  // (Stop still stops what started).
  void Start();
  // Blocks until the first SIGINT or SIGTERM and logs it; later ones are
  // absorbed.
  void Wait(platform::signals::StopSignals& signals);
  // Stops the gRPC server (bounded), closes the REST server and the context.
  void Stop();

 private:
  void joinAccess();
  // The subscription store, then the JSON validator, into the context.
  void createSubscriptionStore();
  void showStartupMessages();

  appcontext::ContextPtr ctx_;
  std::shared_ptr<server::rest::RouterService> rest_;
  std::shared_ptr<server::grpc::Server> grpc_;
  // The event API; made once the store and caches exist, dropped at stop.
  std::shared_ptr<features::events::EventServer> events_;
  std::shared_ptr<commons::log::Logger> logger_;
};

// Builds every shared object in order; failures end the process.
std::unique_ptr<Application> Bootstrap(const zv::Context& ctx, std::shared_ptr<const commons::home::ZorvikServiceHome> home,
                                       std::shared_ptr<commons::log::Logger> console);

// Parses the command line and runs the program; the exit status.
int Main(int argc, char** argv);

}  // namespace zv::event::application
