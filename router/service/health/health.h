// The router health service: the router's health as the combination of the
// providers its long-running components register, and the health of the
// node's services as the local topology reports it.
//
// One per process. AddHealthProvider is called while the application is
// built; RouterHealth and LocalServicesHealth may be called from any number
// of threads.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/context/context.h"
#include "router/dao/model/localservice.h"
#include "router/service/health/healthmodel/healthmodel.h"

namespace zv::router::service::health {

// What the health service reads of the local topology: each local service
// with the state and message a heartbeat would report for it.
class LocalServicesReporter {
 public:
  using ReportCallbackFunc =
      std::function<void(const dao::model::LocalService& service, healthmodel::ServiceState state,
                         const std::string& message)>;
  virtual ~LocalServicesReporter() = default;
  virtual void CollectServiceHealthReport(const zv::Context& ctx, const ReportCallbackFunc& report) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Appends `provider`; an empty one ends the process ("Invalid health
  // provider: nil"), as it can only be a wiring mistake.
  virtual void AddHealthProvider(healthmodel::Provider provider) = 0;
  // One entry per local service, in the order the local topology reports them.
  virtual std::vector<healthmodel::ServiceHealthInfo> LocalServicesHealth(const zv::Context& ctx) = 0;
  // HEALTHY "OK" when every provider is healthy; else UNHEALTHY with the
  // unhealthy providers' messages joined by "; ", in the order of addition.
  virtual healthmodel::Info RouterHealth(const zv::Context& ctx) = 0;
};

using ServicePtr = std::shared_ptr<Service>;

// `local_topology` may be null (no local services are reported).
ServicePtr NewService(std::shared_ptr<LocalServicesReporter> local_topology);

}  // namespace zv::router::service::health
