#include "router/service/registry/registry.h"

#include <re2/re2.h>

#include <cstdlib>

#include "accessclient/utils/serviceid/serviceid.h"
#include "platform/format/format.h"
#include "router/server/tracing/middleware.h"
#include "router/service/routes/pathfuncs.h"
#include "router/utils/log/log.h"

namespace zv::router::service::registry {

namespace log = ::zv::router::utils::log;
namespace reg = ::zv::api::router::registry;

namespace {

constexpr const char* kDevDockerHostnameEnv = "ZV_ROUTER_DEV_DOCKER_HOSTNAME";

class serviceRegistryImpl {
 public:
  serviceRegistryImpl(std::shared_ptr<LocalTopology> local_topology, std::string own_node_id)
      : localTopology_(std::move(local_topology)), ownNodeId_(std::move(own_node_id)) {}

  std::optional<grpc::Status> Register(const zv::Context& ctx, const model::LocalServicePtr& service) {
    if (auto st = ValidateService(*service, ownNodeId_); !st) {
      log::logf(ctx, log::Level::kDebug, "Service info validation failed: %+v", st.error());
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.error().Text());
    }
    // The clash check and the add are one step, so two registrations that
    // map to one name cannot both pass it.
    std::lock_guard lock(mu_);
    if (auto existing = localTopology_->GetLocalService(service->UniqueName());
        existing && existing->GetServiceId() != service->GetServiceId()) {
      const auto err = zv::Errorf("service id '%s' maps to the route name '%s' of the registered service '%s'",
                                  service->GetServiceId(), service->UniqueName(), existing->GetServiceId());
      log::logf(ctx, log::Level::kDebug, "Service info validation failed: %+v", err);
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err.Text());
    }
    if (auto st = localTopology_->AddService(ctx, service); !st) {
      log::logf(ctx, log::Level::kDebug, "Failed adding service to local topology: %+v", st.error());
      return grpc::Status(grpc::StatusCode::UNKNOWN, st.error().Text());
    }
    return std::nullopt;
  }

  void Unregister(const zv::Context& ctx, const std::string& unique_name) {
    std::lock_guard lock(mu_);
    localTopology_->SetShuttingDownState(ctx, unique_name);
  }

 private:
  std::shared_ptr<LocalTopology> localTopology_;
  const std::string ownNodeId_;
  std::mutex mu_;
};

class handler : public Handler {
 public:
  handler(std::shared_ptr<LocalTopology> local_topology, std::shared_ptr<ExternalTopology> external_topology,
          routes::HandlerPtr routes, std::string own_node_id)
      : service_(local_topology, std::move(own_node_id)),
        localTopology_(std::move(local_topology)),
        externalTopology_(std::move(external_topology)),
        routes_(std::move(routes)) {}

  std::optional<grpc::Status> RegisterService(const zv::Context& ctx, const model::LocalServicePtr& service) override {
    return service_.Register(ctx, service);
  }

  void UnregisterService(const zv::Context& ctx, const std::string& service_id, const std::string& node_id) override {
    const std::string unique_name = model::ServiceNodeUniqueName(service_id, node_id);
    service_.Unregister(ctx, unique_name);
    routes_->RemoveLocalServiceRoute(ctx, unique_name);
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

zv::Status ValidateService(const model::LocalService& service, const std::string& own_node_id) {
  if (auto id = ::zv::accessclient::utils::serviceid::Parse(service.GetServiceId()); !id) return zv::Fail(id.error());
  if (service.GetNodeId().empty()) return zv::Fail(zv::Error("empty node id", zv::ErrorKind::kInvalidArgument));
  if (service.GetNodeId() != own_node_id) {
    return zv::Fail(zv::Errorf("node id '%s' is not the node id of this router '%s'", service.GetNodeId(), own_node_id));
  }
  if (service.GetEndpoints().empty()) return zv::Fail(zv::Error("service must expose at least one endpoint"));
  for (const auto& endpoint : service.GetEndpoints()) {
    if (endpoint.paths().empty()) {
      return zv::Fail(zv::Error("each service endpoint must have at least one corresponding path"));
    }
    for (const auto& path : endpoint.paths()) {
      if (path.match().empty()) return zv::Fail(zv::Error("each service endpoint path must contain a matcher"));
      RE2::Options opts;
      opts.set_log_errors(false);
      RE2 re(path.match(), opts);
      if (!re.ok()) {
        return zv::Fail(zv::Errorf("service contains an invalid endpoint path matcher: %s; %v", path.match(), re.error()));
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
                      routes::HandlerPtr routes, std::string own_node_id) {
  return std::make_shared<handler>(std::move(local_topology), std::move(external_topology), std::move(routes),
                                   std::move(own_node_id));
}

grpc::Status serviceResourceServer::RegisterService(grpc::ServerContext* context,
                                                    const reg::RegisterServiceRequest* request,
                                                    reg::RegisterServiceResponse* /*response*/) {
  const zv::Context ctx = server::tracing::ServerCallContext(context);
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
  const zv::Context ctx = server::tracing::ServerCallContext(context);
  log::logf(ctx, log::Level::kDebug, "Unregistering service: %v", *request);
  registry_->UnregisterService(ctx, request->service_id(), request->node_id());
  return grpc::Status::OK;
}

}  // namespace zv::router::service::registry
