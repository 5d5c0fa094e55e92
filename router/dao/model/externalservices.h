// The remote services of the platform as the router routes to them: the
// topology's records grouped by service id, each with its route paths and,
// per path, the remote nodes that serve it, in a fixed sorted order so that
// the same topology always yields the same model.
//
// A built model is never changed and may be read from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "router/dao/model/localservice.h"

namespace zv::router::dao::model {

// One remote node of a service under one path.
struct externalServiceNode {
  std::string UniqueName;  // ServiceNodeUniqueName of service id and node id
  std::string NodeId;
  bool HasLocalNode = false;  // served locally too (same id, required type or same path)
  std::string Ip;
  std::int32_t Port = 0;
  bool Secure = false;
};

using ExternalServiceNodePtr = std::shared_ptr<const externalServiceNode>;

class ExternalServiceNodes : public std::vector<ExternalServiceNodePtr> {
 public:
  using std::vector<ExternalServiceNodePtr>::vector;
  bool HasLocalNode() const;
  // "[&{...} &{...}]", each node with its field values.
  std::string String() const;
};

struct externalService {
  std::string UniqueName;  // the service id, sanitised like ServiceNodeUniqueName
  std::map<std::string, ExternalServiceNodes> PathToNodesMap;  // ascending byte order of paths
  // This node has the service registered but none of its instances takes
  // requests: the remote nodes stand in for it (their default route ranks
  // above the local route file) until it recovers.
  bool LocalDown = false;
  // Every distinct node of the service (first met per unique name), sorted.
  ExternalServiceNodes Nodes() const;
};

using ExternalServicePtr = std::shared_ptr<const externalService>;

class ExternalServices : public std::vector<ExternalServicePtr> {
 public:
  using std::vector<ExternalServicePtr>::vector;
  std::string String() const;
};

// Builds ExternalServices from the topology's records; holds the local facts
// that decide which nodes count as local. Changes nothing in itself.
class externalServicesBuilder {
 public:
  using Clock = std::chrono::system_clock;

  externalServicesBuilder& WithLocalServiceIds(std::vector<std::string> ids);
  externalServicesBuilder& WithLocalServicePaths(std::vector<std::string> paths);
  externalServicesBuilder& WithRequiredServiceTypes(std::vector<std::string> types);
  externalServicesBuilder& WithHeartbeatStaleDuration(std::chrono::nanoseconds d);
  // Ids registered on this node whose every local instance is down (see
  // LocalDown). Their records from this node's router are left out, and the
  // required-type rule does not mark their nodes local.
  externalServicesBuilder& WithDownLocalServiceIds(std::vector<std::string> ids);
  // This router's node id, as records name it in `router_id`.
  externalServicesBuilder& WithLocalNodeId(std::string id);
  // For tests: the clock against which staleness is judged.
  externalServicesBuilder& WithClock(std::function<Clock::time_point()> clock);

  // Keeps HEALTHY, fresh records with valid ids; groups them by service id;
  // leaves out services without paths. Services sorted by unique name, the
  // nodes of each path too (stable).
  ExternalServices Build(const zv::Context& ctx, const std::vector<std::shared_ptr<const ServiceInfo>>& records) const;

 private:
  std::vector<std::string> local_service_ids_;
  std::vector<std::string> local_service_paths_;
  std::vector<std::string> required_service_types_;
  std::vector<std::string> down_local_service_ids_;
  std::string local_node_id_;
  std::chrono::nanoseconds heartbeat_stale_duration_{0};
  std::function<Clock::time_point()> clock_;
};

inline externalServicesBuilder NewExternalServicesBuilder() { return {}; }

// Sanitised service id (every character outside [a-zA-Z0-9-_] becomes "_").
std::string ExternalServiceUniqueName(std::string_view service_id);

}  // namespace zv::router::dao::model
