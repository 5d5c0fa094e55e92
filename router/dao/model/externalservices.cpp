#include "router/dao/model/externalservices.h"

#include <algorithm>
#include <set>

#include "accessclient/utils/serviceid/serviceid.h"
#include "api/protoutil/enum.h"
#include "router/utils/log/log.h"

namespace zv::router::dao::model {

namespace log = ::zv::router::utils::log;
namespace sr = ::zv::api::access::serviceregistry;

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string NodeText(const externalServiceNode& n) {
  return "&{" + n.UniqueName + " " + n.NodeId + " " + (n.HasLocalNode ? "true" : "false") + " " + n.Ip + " " +
         std::to_string(n.Port) + " " + (n.Secure ? "true" : "false") + "}";
}

void SortNodes(ExternalServiceNodes& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const ExternalServiceNodePtr& a, const ExternalServiceNodePtr& b) {
                     return a->UniqueName < b->UniqueName;
                   });
}

struct serviceNode {
  std::shared_ptr<const ServiceInfo> info;
  bool HasLocalNode = false;
};

}  // namespace

std::string ExternalServiceUniqueName(std::string_view service_id) {
  // The node half is cut off again: same character class, one definition.
  std::string name = ServiceNodeUniqueName(service_id, "");
  name.pop_back();
  return name;
}

bool ExternalServiceNodes::HasLocalNode() const {
  return std::any_of(begin(), end(), [](const ExternalServiceNodePtr& n) { return n->HasLocalNode; });
}

std::string ExternalServiceNodes::String() const {
  std::string out = "[";
  for (std::size_t i = 0; i < size(); ++i) {
    if (i) out += ' ';
    out += NodeText(*(*this)[i]);
  }
  return out + "]";
}

ExternalServiceNodes externalService::Nodes() const {
  ExternalServiceNodes out;
  std::set<std::string> seen;
  for (const auto& [path, nodes] : PathToNodesMap) {
    for (const auto& n : nodes) {
      if (seen.insert(n->UniqueName).second) out.push_back(n);
    }
  }
  SortNodes(out);
  return out;
}

std::string ExternalServices::String() const {
  std::string out = "[";
  for (std::size_t i = 0; i < size(); ++i) {
    if (i) out += ' ';
    const auto& s = *(*this)[i];
    out += "&{" + s.UniqueName + " map[";
    bool first = true;
    for (const auto& [path, nodes] : s.PathToNodesMap) {
      if (!first) out += ' ';
      first = false;
      out += path + ":" + nodes.String();
    }
    out += "]}";
  }
  return out + "]";
}

externalServicesBuilder& externalServicesBuilder::WithLocalServiceIds(std::vector<std::string> ids) {
  local_service_ids_ = std::move(ids);
  return *this;
}
externalServicesBuilder& externalServicesBuilder::WithLocalServicePaths(std::vector<std::string> paths) {
  local_service_paths_ = std::move(paths);
  return *this;
}
externalServicesBuilder& externalServicesBuilder::WithRequiredServiceTypes(std::vector<std::string> types) {
  required_service_types_ = std::move(types);
  return *this;
}
externalServicesBuilder& externalServicesBuilder::WithHeartbeatStaleDuration(std::chrono::nanoseconds d) {
  heartbeat_stale_duration_ = d;
  return *this;
}
externalServicesBuilder& externalServicesBuilder::WithDownLocalServiceIds(std::vector<std::string> ids) {
  down_local_service_ids_ = std::move(ids);
  return *this;
}
externalServicesBuilder& externalServicesBuilder::WithLocalNodeId(std::string id) {
  local_node_id_ = std::move(id);
  return *this;
}
externalServicesBuilder& externalServicesBuilder::WithClock(std::function<Clock::time_point()> clock) {
  clock_ = std::move(clock);
  return *this;
}

ExternalServices externalServicesBuilder::Build(const zv::Context& ctx,
                                                const std::vector<std::shared_ptr<const ServiceInfo>>& records) const {
  const auto now = clock_ ? clock_() : Clock::now();
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const auto stale_before_ms =
      now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(heartbeat_stale_duration_).count();

  // aggregateByServiceId, in the records' order.
  std::map<std::string, std::vector<serviceNode>> groups;
  for (const auto& rec : records) {
    if (!rec) continue;
    const std::string& id = rec->service_id();
    bool has_local = false;
    if (Contains(local_service_ids_, id)) {
      has_local = true;
      log::logf(ctx, log::Level::kTrace,
                "Service %s node %s marked as having a related local service node since there is already a "
                "registered service with the same ID",
                id, rec->node_id());
    }
    auto parsed = ::zv::accessclient::utils::serviceid::Parse(id);
    if (!parsed) {
      log::logf(ctx, log::Level::kTrace,
                "Service %s node %s excluded from external topology since it has an invalid service id", id,
                rec->node_id());
      continue;
    }
    const bool local_down = Contains(down_local_service_ids_, id);
    if (local_down && !local_node_id_.empty() && rec->router_id() == local_node_id_) {
      log::logf(ctx, log::Level::kTrace,
                "Service %s node %s excluded from external topology since it is the local instance that is down", id,
                rec->node_id());
      continue;
    }
    if (!local_down && Contains(required_service_types_, parsed->ServiceType)) {
      has_local = true;
      log::logf(ctx, log::Level::kTrace,
                "Service %s node %s marked as having a related local service node since it is expected to be "
                "registered locally",
                id, rec->node_id());
    }
    if (rec->state() != sr::HEALTHY) {
      log::logf(ctx, log::Level::kDebug, "Service %s node %s excluded from external topology because of bad state: %s",
                id, rec->node_id(), ::zv::api::protoutil::EnumString(rec->state()));
      continue;
    }
    if (rec->last_heartbeat() < stale_before_ms) {
      log::logf(ctx, log::Level::kDebug, "Service %s node %s excluded from external topology since it is stale", id,
                rec->node_id());
      continue;
    }
    groups[id].push_back(serviceNode{rec, has_local});
  }

  ExternalServices out;
  for (const auto& [id, group] : groups) {
    auto service = std::make_shared<externalService>();
    service->UniqueName = ExternalServiceUniqueName(id);
    service->LocalDown = Contains(down_local_service_ids_, id);
    for (const auto& node : group) {
      const ServiceInfo& info = *node.info;
      // A record without endpoints has no port and no paths: nothing to route.
      if (info.endpoints_size() == 0) continue;
      if (info.endpoints_size() > 1) {
        std::string endpoints;
        for (const auto& e : info.endpoints()) endpoints += "{" + ::zv::api::protoutil::CompactText(e) + "}";
        log::logf(ctx, log::Level::kWarn,
                  "External service '%s' node '%s' contains multiple endpoints, only the first will be considered "
                  "for routing! Endpoints: %+v",
                  id, info.node_id(), endpoints);
      }
      const auto& endpoint = info.endpoints(0);
      const std::string node_name = ServiceNodeUniqueName(id, info.node_id());
      for (const auto& path : endpoint.paths()) {
        const bool local_path = Contains(local_service_paths_, path);
        if (local_path) {
          log::logf(ctx, log::Level::kTrace, "External service %s node %s has a path which is already handled by a local service: %s",
                    id, info.node_id(), path);
        }
        auto n = std::make_shared<externalServiceNode>();
        n->UniqueName = node_name;
        n->NodeId = info.node_id();
        n->HasLocalNode = node.HasLocalNode || local_path;
        n->Ip = info.ip();
        n->Port = endpoint.port();
        n->Secure = endpoint.secure();
        service->PathToNodesMap[path].push_back(std::move(n));
      }
    }
    if (service->PathToNodesMap.empty()) {
      log::logf(ctx, log::Level::kTrace, "Service %s excluded from external topology since it has no paths",
                service->UniqueName);
      continue;
    }
    for (auto& [path, nodes] : service->PathToNodesMap) SortNodes(nodes);
    out.push_back(std::move(service));
  }
  std::stable_sort(out.begin(), out.end(), [](const ExternalServicePtr& a, const ExternalServicePtr& b) {
    return a->UniqueName < b->UniqueName;
  });
  return out;
}

}  // namespace zv::router::dao::model
