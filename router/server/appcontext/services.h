// What the router's REST API, support bundle and proxy engine handler use of
// the wired routing components. The routing core implements these; the
// services holder hands them out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/access/serviceregistry/serviceregistry.h"
#include "platform/context/context.h"
#include "router/service/health/healthmodel/healthmodel.h"

namespace zv::router::service::support {
class BundleService;
}

namespace zv::router::server::appcontext {

namespace healthmodel = ::zv::router::service::health::healthmodel;

// The router's health: its own providers (entry points) and its local
// services. Safe to call from any thread.
class HealthService {
 public:
  virtual ~HealthService() = default;
  virtual void AddHealthProvider(healthmodel::Provider provider) = 0;
  // HEALTHY "OK" when every provider is; otherwise the first failure.
  virtual healthmodel::Info RouterHealth(const zv::Context& ctx) = 0;
  virtual std::vector<healthmodel::ServiceHealthInfo> LocalServicesHealth(const zv::Context& ctx) = 0;
};

// The platform topology as last read by the external topology job.
class TopologyView {
 public:
  virtual ~TopologyView() = default;
  virtual std::vector<::zv::api::access::serviceregistry::ServiceInfo> CachedGlobalTopology() const = 0;
};

// The wired routing components; provided by the routing core. Accessors may
// return null for a component that is not wired.
class ServicesHolder {
 public:
  virtual ~ServicesHolder() = default;
  virtual std::shared_ptr<HealthService> Health() const = 0;
  virtual std::shared_ptr<TopologyView> Topology() const = 0;
  virtual std::shared_ptr<service::support::BundleService> SupportBundle() const = 0;
  // Closed once the local topology has sent its last heartbeat; the proxy
  // engine keeps routing until then.
  virtual zv::Context LocalTopologyDone() const = 0;
};

}  // namespace zv::router::server::appcontext
