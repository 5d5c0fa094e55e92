// Probing the health-check endpoints of the node's services and turning the
// results into each service's stored state, which changes only after a
// configured number of consecutive agreeing probes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/context/context.h"
#include "platform/core/error.h"
#include "router/client/httpclient/httpclient.h"
#include "router/utils/configmodel/config.h"
#include "router/dao/model/localservice.h"

namespace zv::router::service::topology::localtopology {

using dao::model::LocalService;
using dao::model::ServiceState;

struct HealthCheckResult {
  ServiceState State = ::zv::api::access::serviceregistry::UNHEALTHY;
  std::optional<zv::Error> Error;  // why the probe failed; none when HEALTHY
};

// Probes one service. Implementations are safe to call from several threads.
class healthChecker {
 public:
  virtual ~healthChecker() = default;
  virtual HealthCheckResult HealthCheck(const zv::Context& ctx, const LocalService& service) = 0;
};

// "http://<host>:<health port>/<health path without one leading '/'>".
std::string buildHealthCheckUrl(const LocalService& service);

// Plain-HTTP GET of the probe URL within `request_timeout`; HEALTHY on status
// 200 only. Never fails towards the caller: every failure is an UNHEALTHY
// result carrying its error.
std::shared_ptr<healthChecker> NewHttpHealthChecker(std::shared_ptr<client::httpclient::Holder> http,
                                                    std::chrono::nanoseconds request_timeout);

// At most this many probes of one cycle run at the same time.
inline constexpr std::size_t kMaxConcurrentProbes = 8;

// Probes every service of `services` (SHUTTING_DOWN ones are skipped), at
// most kMaxConcurrentProbes at a time, and updates their stored states;
// returns when every probe ended.
void checkAndUpdateLocalServicesHealth(const zv::Context& ctx, const utils::configmodel::Config& config,
                                       const dao::model::LocalServiceMap& services, healthChecker& checker);

// Counts one probe result and applies the state rules: an unprobed service
// takes the result at once; HEALTHY and UNHEALTHY flip only once the count
// of consecutive disagreeing results reaches its threshold; SHUTTING_DOWN
// never changes, even when it was set while the probe ran.
void updateServiceState(const zv::Context& ctx, LocalService& service, ServiceState probe_state,
                        std::optional<zv::Error> probe_error, const utils::configmodel::Config& config);

// `probe_state` once `count` reached `threshold`, else the stored state.
ServiceState getEffectiveState(const zv::Context& ctx, const LocalService& service, std::int64_t count,
                               std::int64_t threshold, ServiceState probe_state);

}  // namespace zv::router::service::topology::localtopology
