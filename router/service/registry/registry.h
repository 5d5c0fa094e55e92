// The registry of the node's services: validation of registrations, the
// start-up routes, and the gRPC service ServiceResource through which the
// metadata service, the event service and the replicator register.
//
// One Handler per process; its calls may come from many gRPC threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/router/registry/registry.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "router/dao/model/localservice.h"
#include "router/service/routes/handler.h"

namespace zv::router::client::httpclient {
class Holder;
}

namespace zv::router::service::registry {

// What the registry uses of the local topology, which owns the map of local
// services, their route files, their persistence and the heartbeats.
class LocalTopology {
 public:
  virtual ~LocalTopology() = default;
  // Writes the route file, persists the registration, puts the service in the map.
  virtual zv::Status AddService(const zv::Context& ctx, const dao::model::LocalServicePtr& service) = 0;
  // Marks the service SHUTTING_DOWN and deletes its persisted registration.
  virtual void SetShuttingDownState(const zv::Context& ctx, const std::string& unique_name) = 0;
  virtual zv::Result<std::vector<dao::model::LocalServicePtr>> GetAllPersistedLocalServices(const zv::Context& ctx) = 0;
  // The service of that unique name in the map, or null.
  virtual dao::model::LocalServicePtr GetLocalService(const std::string& unique_name) = 0;
  virtual void StartHeartbeatStream(const zv::Context& ctx) = 0;
};

// What the registry uses of the external topology.
class ExternalTopology {
 public:
  virtual ~ExternalTopology() = default;
  virtual void StartTopologyPolling(const zv::Context& ctx,
                                    const std::shared_ptr<client::httpclient::Holder>& http_client) = 0;
};

// What a registration is checked against: this router's node id and the
// ports of its own proxy entry points (a service on one of them on this node
// would make the router forward to itself).
struct Self {
  std::string node_id;
  std::vector<std::int64_t> entrypoint_ports;
};

// Checks a registration, first failure wins: the service id parses; the node
// id is this router's; at least one endpoint, each with a port in 1-65535
// that is not one of the router's own entry points (unless the service runs
// on another host), at least one path whose match is a valid regular
// expression that a route can carry (routes::CheckRoutePath) and a specified
// protocol; a health-check endpoint with a path and a port of at most 65535.
// Values the message names are cut to a bounded length.
zv::Status ValidateService(const dao::model::LocalService& service, const Self& self);

// Points the service at ZV_ROUTER_DEV_DOCKER_HOSTNAME when that is set and the
// call was forwarded ("x-forwarded-for") from another host than the local
// one. `metadata` is the call's metadata, null when it has none.
void AdjustLocalServiceIfDevEnv(const zv::Context& ctx, dao::model::LocalService& service,
                                const std::multimap<std::string, std::string>* metadata);

class Handler {
 public:
  virtual ~Handler() = default;
  // Empty (no value) on success; InvalidArgument for a refused registration,
  // Unknown when it could not be added.
  virtual std::optional<grpc::Status> RegisterService(const zv::Context& ctx,
                                                      const dao::model::LocalServicePtr& service) = 0;
  // Never fails towards the caller.
  virtual void UnregisterService(const zv::Context& ctx, const std::string& service_id, const std::string& node_id) = 0;
  // Clears all route folders, writes the router's own routes and, unless
  // `ignore_persisted`, registers the persisted services again.
  virtual zv::Status InitRoutes(const zv::Context& ctx, bool ignore_persisted) = 0;
  virtual void StartServiceRegistryStreams(const zv::Context& ctx,
                                           const std::shared_ptr<client::httpclient::Holder>& http_client) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

HandlerPtr NewHandler(std::shared_ptr<LocalTopology> local_topology, std::shared_ptr<ExternalTopology> external_topology,
                      routes::HandlerPtr routes, Self self);

// The gRPC service ServiceResource over a registry Handler.
class serviceResourceServer : public ::zv::api::router::registry::ServiceResourceServer {
 public:
  explicit serviceResourceServer(HandlerPtr registry) : registry_(std::move(registry)) {}

  grpc::Status RegisterService(grpc::ServerContext* context,
                               const ::zv::api::router::registry::RegisterServiceRequest* request,
                               ::zv::api::router::registry::RegisterServiceResponse* response) override;
  grpc::Status UnregisterService(grpc::ServerContext* context,
                                 const ::zv::api::router::registry::UnregisterServiceRequest* request,
                                 ::zv::api::router::registry::UnregisterServiceResponse* response) override;

 private:
  HandlerPtr registry_;
};

}  // namespace zv::router::service::registry
