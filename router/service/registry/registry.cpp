#include "router/service/registry/registry.h"

#include <algorithm>
#include <cstdlib>

#include "accessclient/utils/serviceid/serviceid.h"
#include "platform/format/format.h"
#include "platform/re/re.h"
#include "platform/tracing/middleware.h"
#include "router/service/routes/pathfuncs.h"
#include "router/utils/log/log.h"

namespace zv::router::service::registry {

namespace log = ::zv::router::utils::log;
namespace reg = ::zv::api::router::registry;
namespace model = ::zv::router::dao::model;

namespace {

constexpr const char* kDevDockerHostnameEnv = "ZV_ROUTER_DEV_DOCKER_HOSTNAME";

// A status message travels back in a gRPC trailer through the router's own
// entry point; a huge one would turn the refusal into a proxy error.
constexpr std::size_t kMaxStatusMessage = 1024;

std::string BoundedMessage(std::string text) {
  if (text.size() > kMaxStatusMessage) {
    text.resize(kMaxStatusMessage);
    text += "...";
  }
  return text;
}

bool ValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }

class serviceRegistryImpl {
 public:
  serviceRegistryImpl(std::shared_ptr<LocalTopology> local_topology, routes::HandlerPtr routes, Self self)
      : localTopology_(std::move(local_topology)), routes_(std::move(routes)), self_(std::move(self)) {}

  std::optional<grpc::Status> Register(const zv::Context& ctx, const model::LocalServicePtr& service) {
    if (auto st = ValidateService(*service, self_); !st) {
      log::logf(ctx, log::Level::kDebug, "Service info validation failed: %+v", st.error());
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, BoundedMessage(st.error().Text()));
    }
    // The clash check and the add are one step, so two registrations that
    // map to one name cannot both pass it.
    std::lock_guard lock(mu_);
    if (auto existing = localTopology_->GetLocalService(service->UniqueName());
        existing && existing->GetServiceId() != service->GetServiceId()) {
      const auto err = zv::Errorf("service id '%s' maps to the route name '%s' of the registered service '%s'",
                                  service->GetServiceId(), service->UniqueName(), existing->GetServiceId());
      log::logf(ctx, log::Level::kDebug, "Service info validation failed: %+v", err);
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, BoundedMessage(err.Text()));
    }
    if (auto st = localTopology_->AddService(ctx, service); !st) {
      log::logf(ctx, log::Level::kDebug, "Failed adding service to local topology: %+v", st.error());
      return grpc::Status(grpc::StatusCode::UNKNOWN, BoundedMessage(st.error().Text()));
    }
    return std::nullopt;
  }

  // The route file goes under the same lock as registrations: a register
  // of the same name right after must keep the file it writes.
  void Unregister(const zv::Context& ctx, const std::string& unique_name) {
    std::lock_guard lock(mu_);
    localTopology_->SetShuttingDownState(ctx, unique_name);
    routes_->RemoveLocalServiceRoute(ctx, unique_name);
  }

 private:
  std::shared_ptr<LocalTopology> localTopology_;
  routes::HandlerPtr routes_;
  const Self self_;
  std::mutex mu_;
};

class handler : public Handler {
 public:
  handler(std::shared_ptr<LocalTopology> local_topology, std::shared_ptr<ExternalTopology> external_topology,
          routes::HandlerPtr routes, Self self)
      : service_(local_topology, routes, std::move(self)),
        localTopology_(std::move(local_topology)),
        externalTopology_(std::move(external_topology)),
        routes_(std::move(routes)) {}

  std::optional<grpc::Status> RegisterService(const zv::Context& ctx, const model::LocalServicePtr& service) override {
    return service_.Register(ctx, service);
  }

  void UnregisterService(const zv::Context& ctx, const std::string& service_id, const std::string& node_id) override {
    const std::string unique_name = model::ServiceNodeUniqueName(service_id, node_id);
    service_.Unregister(ctx, unique_name);
  }

  zv::Status InitRoutes(const zv::Context& ctx, bool ignore_persisted) override {
    if (auto st = routes_->ClearAllRoutes(ctx); !st) return st;
    if (auto st = routes_->CreateServerRoutes(ctx); !st) return st;
    if (!ignore_persisted) registerPersistedServices(ctx);
    return zv::Ok();
  }

  void StartServiceRegistryStreams(const zv::Context& ctx,
                                   const std::shared_ptr<client::httpclient::Holder>& http_client) override {
    localTopology_->StartHeartbeatStream(ctx);
    externalTopology_->StartTopologyPolling(ctx, http_client);
  }

 private:
  void registerPersistedServices(const zv::Context& ctx) {
    log::logf(ctx, log::Level::kDebug, "Attempting registration of previously persisted local services");
    auto services = localTopology_->GetAllPersistedLocalServices(ctx);
    if (!services) {
      log::logf(ctx, log::Level::kWarn, "Failed reading persisted local services data. skipping automatic registration; %v",
                services.error());
      return;
    }
    std::string registered;
    for (const auto& s : *services) {
      if (auto status = service_.Register(ctx, s)) {
        log::logf(ctx, log::Level::kWarn, "Failed automatically registering persisted local service '%s': %v",
                  s->GetServiceId(), status->error_message());
        continue;
      }
      if (!registered.empty()) registered += ", ";
      registered += s->GetServiceId();
    }
    if (!registered.empty()) {
      log::logf(ctx, log::Level::kInfo, "The following services were registered automatically based on persisted data: %s",
                registered);
    } else {
      log::logf(ctx, log::Level::kDebug, "No previously persisted local services were automatically registered");
    }
  }

  serviceRegistryImpl service_;
  std::shared_ptr<LocalTopology> localTopology_;
  std::shared_ptr<ExternalTopology> externalTopology_;
  routes::HandlerPtr routes_;
};

}  // namespace

zv::Status ValidateService(const model::LocalService& service, const Self& self) {
  using routes::Clip;
  if (auto id = ::zv::accessclient::utils::serviceid::Parse(service.GetServiceId()); !id) {
    return zv::Fail(zv::Error(BoundedMessage(id.error().Text()), zv::ErrorKind::kInvalidArgument));
  }
  if (service.GetNodeId().empty()) return zv::Fail(zv::Error("empty node id", zv::ErrorKind::kInvalidArgument));
  if (service.GetNodeId() != self.node_id) {
    return zv::Fail(
        zv::Errorf("node id '%s' is not the node id of this router '%s'", Clip(service.GetNodeId()), self.node_id));
  }
  if (service.GetEndpoints().empty()) return zv::Fail(zv::Error("service must expose at least one endpoint"));
  // Only a service on this host can collide with the router's own ports.
  const bool on_this_host = service.HostName() == "localhost";
  for (const auto& endpoint : service.GetEndpoints()) {
    if (endpoint.paths().empty()) {
      return zv::Fail(zv::Error("each service endpoint must have at least one corresponding path"));
    }
    if (!ValidPort(endpoint.port())) {
      return zv::Fail(zv::Errorf("service contains an endpoint with an invalid port: %d", endpoint.port()));
    }
    if (on_this_host && std::find(self.entrypoint_ports.begin(), self.entrypoint_ports.end(), endpoint.port()) !=
                            self.entrypoint_ports.end()) {
      return zv::Fail(zv::Errorf(
          "service contains an endpoint on port %d, an entry point of this router: the router would forward to itself",
          endpoint.port()));
    }
    for (const auto& path : endpoint.paths()) {
      if (path.match().empty()) return zv::Fail(zv::Error("each service endpoint path must contain a matcher"));
      if (auto re = platform::re::Compile(path.match()); !re) {
        return zv::Fail(zv::Errorf("service contains an invalid endpoint path matcher: %s; %v", Clip(path.match()),
                                   Clip(re.error().Root().Text())));
      }
      if (auto st = routes::CheckRoutePath(path.match(), path.replace()); !st) return st;
    }
    if (endpoint.protocol() == reg::ENDPOINT_PROTOCOL_UNSPECIFIED) {
      return zv::Fail(zv::Errorf("service contains an endpoint with unspecified protocol: %d", endpoint.port()));
    }
  }
  if (!service.Registration().has_health_check_endpoint() || service.GetHealthCheckEndpoint().path().empty()) {
    return zv::Fail(zv::Error("service must expose a health check endpoint"));
  }
  // Port 0 stays accepted for the health check (the probe then fails); a
  // port above the range would be cut to another one.
  if (const auto port = service.GetHealthCheckEndpoint().port(); port < 0 || port > 65535) {
    return zv::Fail(zv::Errorf("service contains a health check endpoint with an invalid port: %d", port));
  }
  return zv::Ok();
}

void AdjustLocalServiceIfDevEnv(const zv::Context& ctx, model::LocalService& service,
                                const std::multimap<std::string, std::string>* metadata) {
  const char* value = std::getenv(kDevDockerHostnameEnv);
  if (!value || !*value) return;
  log::logf(ctx, log::Level::kWarn, "adjustLocalServiceIfDevEnv - DEV: %s=%s", kDevDockerHostnameEnv, value);
  if (!metadata) {
    log::logf(ctx, log::Level::kWarn, "adjustLocalServiceIfDevEnv - Could not get request metadata from context");
    return;
  }
  auto it = metadata->find("x-forwarded-for");
  if (it == metadata->end()) {
    log::logf(ctx, log::Level::kDebug,
              "adjustLocalServiceIfDevEnv - Request metadata does not contain 'X-Forwarded-For' header");
    return;
  }
  if (it->second == "127.0.0.1" || it->second == "localhost") {
    log::logf(ctx, log::Level::kDebug, "adjustLocalServiceIfDevEnv - Forwarded for localhost, no adjustments will be made");
    return;
  }
  log::logf(ctx, log::Level::kWarn, "Adjusting the hostname of service with ID %s and node ID %s to: %s",
            service.GetServiceId(), service.GetNodeId(), value);
  service.SetHostName(value);
}

HandlerPtr NewHandler(std::shared_ptr<LocalTopology> local_topology, std::shared_ptr<ExternalTopology> external_topology,
                      routes::HandlerPtr routes, Self self) {
  return std::make_shared<handler>(std::move(local_topology), std::move(external_topology), std::move(routes),
                                   std::move(self));
}

grpc::Status serviceResourceServer::RegisterService(grpc::ServerContext* context,
                                                    const reg::RegisterServiceRequest* request,
                                                    reg::RegisterServiceResponse* /*response*/) {
  const zv::Context ctx = platform::tracing::ServerCallContext(context);
  auto service = model::NewLocalService(*request);
  std::multimap<std::string, std::string> metadata;
  if (context) {
    for (const auto& [k, v] : context->client_metadata()) metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  AdjustLocalServiceIfDevEnv(ctx, *service, context ? &metadata : nullptr);
  log::logf(ctx, log::Level::kDebug, "Registering service: %v", *service);
  if (auto status = registry_->RegisterService(ctx, service)) return *status;
  log::logf(ctx, log::Level::kDebug, "Service registered successfully: %v", *service);
  return grpc::Status::OK;
}

grpc::Status serviceResourceServer::UnregisterService(grpc::ServerContext* context,
                                                      const reg::UnregisterServiceRequest* request,
                                                      reg::UnregisterServiceResponse* /*response*/) {
  const zv::Context ctx = platform::tracing::ServerCallContext(context);
  log::logf(ctx, log::Level::kDebug, "Unregistering service: %v", *request);
  registry_->UnregisterService(ctx, request->service_id(), request->node_id());
  return grpc::Status::OK;
}

}  // namespace zv::router::service::registry
