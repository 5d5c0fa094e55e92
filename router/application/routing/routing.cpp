#include "router/application/routing/routing.h"

#include "router/server/gantry/haendler.h"
#include "router/server/grpc/grpcserver.h"
#include "router/server/rest/rest.h"
#include "router/service/grpc/localregistry/localregistry.h"
#include "router/service/health/health.h"
#include "router/service/registry/registry.h"
#include "router/service/routes/handler.h"
#include "router/service/topology/externaltopology/externaltopology.h"
#include "router/service/topology/localtopology/localtopology.h"

namespace zv::router::application::routing {
namespace {

namespace health = service::health;

// The REST API and the proxy engine reach the health service through the
// application's interface; both speak the same health records.
class healthAdapter : public appcontext::HealthService {
 public:
  explicit healthAdapter(health::ServicePtr inner) : inner_(std::move(inner)) {}
  void AddHealthProvider(health::healthmodel::Provider provider) override {
    inner_->AddHealthProvider(std::move(provider));  // the service ends the process on a missing provider
  }
  health::healthmodel::Info RouterHealth(const zv::Context& ctx) override { return inner_->RouterHealth(ctx); }
  std::vector<health::healthmodel::ServiceHealthInfo> LocalServicesHealth(const zv::Context& ctx) override {
    return inner_->LocalServicesHealth(ctx);
  }

 private:
  health::ServicePtr inner_;
};

class topologyAdapter : public appcontext::TopologyView {
 public:
  explicit topologyAdapter(service::topology::externaltopology::HandlerPtr inner) : inner_(std::move(inner)) {}
  std::vector<::zv::api::access::serviceregistry::ServiceInfo> CachedGlobalTopology() const override {
    auto topology = inner_->CachedGlobalTopology();
    if (!topology) return {};
    return topology->Services;
  }

 private:
  service::topology::externaltopology::HandlerPtr inner_;
};

// The application waits on entry points through WaitDone/WaitDoneUntil; the
// gRPC server offers its done signal instead.
class entrypointAdapter : public EntrypointHandler {
 public:
  explicit entrypointAdapter(server::state::EntrypointHandlerPtr inner) : inner_(std::move(inner)) {}
  zv::Status StartWithContext(const zv::Context& ctx) override { return inner_->StartWithContext(ctx); }
  void WaitDone() override { inner_->Done().Wait(); }
  bool WaitDoneUntil(zv::Context::Clock::time_point deadline) override { return inner_->Done().WaitUntil(deadline); }

 private:
  server::state::EntrypointHandlerPtr inner_;
};

}  // namespace

RoutingCore BuildRoutingCore(const appcontext::Context& app_ctx, services::Holder& services) {
  const auto cfg = app_ctx.Config()->Get();
  const auto& access = app_ctx.AccessClient();
  const auto& http = app_ctx.HttpClientHolder();
  auto routes = service::routes::NewHandler(cfg, app_ctx.Home());
  auto local = service::topology::localtopology::NewHandler(cfg, app_ctx.Home(), app_ctx.NodeInfo(), routes, access,
                                                            access && access->TlsEnabled(), http, {});
  auto external = service::topology::externaltopology::NewHandler(cfg, routes, access, local);
  const auto& ep = cfg.Router.Entrypoints;
  auto registry = service::registry::NewHandler(
      local, external, routes, {app_ctx.NodeInfo()->NodeId(), {ep.ExternalPort, ep.InternalPort, ep.GantryApiPort}});
  auto grpc_holder = service::grpc::localregistry::NewGrpcHolder(registry);
  auto health_service = health::NewService(local);

  // Before the proxy engine handler: it registers its health provider with
  // the holder's health service and stops after the local topology's done.
  services.Wire({std::make_shared<healthAdapter>(health_service), std::make_shared<topologyAdapter>(external),
                 local->Done()});

  // The engine handler first, the gRPC server second: each registers its
  // health check in that order.
  RoutingCore core;
  core.gantry =
      server::gantry::NewHaendler(app_ctx, server::rest::NewHandler(server::rest::NewRoutesRegistry(app_ctx), app_ctx));
  core.grpc_server =
      std::make_shared<entrypointAdapter>(server::grpc::NewServerHandler(app_ctx, grpc_holder, health_service));
  core.init_routes = [registry](const zv::Context& ctx, bool ignore_persisted) {
    return registry->InitRoutes(ctx, ignore_persisted);
  };
  core.start_service_registry_streams = [registry, http](const zv::Context& ctx) {
    registry->StartServiceRegistryStreams(ctx, http);
  };
  return core;
}

}  // namespace zv::router::application::routing
