// The health records of the router and of its node's services.
#pragma once

#include <functional>
#include <string>

#include "api/access/serviceregistry/serviceregistry.h"
#include "platform/context/context.h"

namespace zv::router::service::health::healthmodel {

using ServiceState = ::zv::api::access::serviceregistry::ServiceState;

struct Info {
  ServiceState State = ::zv::api::access::serviceregistry::SERVICE_STATE_UNSPECIFIED;
  std::string Message;
};

struct ServiceHealthInfo {
  Info Health;
  std::string ServiceId;
  std::string NodeId;
};

// One component's view of its own health; must be safe to call from several
// threads at once.
using Provider = std::function<Info(const zv::Context&)>;

}  // namespace zv::router::service::health::healthmodel
