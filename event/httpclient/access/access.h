// The access service as the event service reaches it during its start,
// before it has an id: through the local router's internal entry point,
// waiting for the access service's ping and asking for its service
// information (whose id the event service's own id is made from).
//
// Safe to share between threads; used by the start-up task only.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::event::httpclient::access {

struct ServiceInfo {
  std::string Type;
  std::string Id;  // type "@" instance id
};

class AccessThinClient {
 public:
  virtual ~AccessThinClient() = default;
  // GET "access/api/v1/system/service" of the router: the answer's "type"
  // and "id". Fails on a transport error, a status other than 200 ("Failed
  // to fetch access service info, response status: %s (returned %d)") or a
  // body that is not such JSON ("Failed to parse access service info: %w").
  virtual Result<ServiceInfo> GetServiceInfo(const zv::Context& ctx) = 0;
  // Pings "access/api/v1/system/ping" once a second until it answers 200 or
  // `timeout` passes: "Cluster join: Service registry ping failed; <why>".
  virtual Status WaitForPing(const zv::Context& ctx, std::chrono::nanoseconds timeout) = 0;
  virtual const std::string& RouterUrl() const = 0;
};

// A client of the router at `router_url` (ending in "/"); every request has
// 30 s at most.
std::shared_ptr<AccessThinClient> NewAccessThinClient(std::string router_url,
                                                      std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::event::httpclient::access
