// zv-router: the gateway of a node.
#include "router/application/application.h"
#include "router/application/rest/rest.h"
#include "router/server/gantry/haendler.h"
#include "router/service/routes/handler.h"

namespace {

using namespace zv::router;

// The routing core: the router's REST API on the proxy engine, and the
// router's own routes written before the engine starts. The gRPC registry,
// health checks, heartbeats and the external topology plug in here.
application::RoutingCore BuildRoutingCore(const application::appcontext::Context& app_ctx) {
  auto rest = application::rest::NewHandler(application::rest::NewRoutesRegistry(app_ctx), app_ctx);
  application::RoutingCore core;
  core.gantry = server::gantry::NewHaendler(app_ctx, rest);
  auto routes = service::routes::NewHandler(app_ctx.Config()->Get(), app_ctx.Home());
  core.init_routes = [routes](const zv::Context& ctx, bool) -> zv::Status {
    if (auto st = routes->ClearAllRoutes(ctx); !st) return st;
    return routes->CreateServerRoutes(ctx);
  };
  return core;
}

}  // namespace

int main(int argc, char** argv) { return application::Main(argc, argv, BuildRoutingCore); }
