// The routing core of the router: the registry of local services, the local
// and external topologies, the health service, the router's own gRPC server
// and the proxy engine with the REST API, built in the order their
// constructors need and wired into the application.
#pragma once

#include "router/application/application.h"

namespace zv::router::application::routing {

// Builds every routing component over `app_ctx` and hands the health
// service, the topology view and the local topology's done signal to
// `services`. The returned core drives the start and stop.
RoutingCore BuildRoutingCore(const appcontext::Context& app_ctx, services::Holder& services);

}  // namespace zv::router::application::routing
