// The node identity: the router's own service id (type "zvgw") and the node
// id. Built once at start-up and never changed; safe to share.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "accessclient/models/service_id.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::router::utils::nodeinfo {

// A service id: type "@" instance id, each of [A-Za-z0-9_-]+.
using ServiceId = accessclient::models::ServiceId;

// "invalid service id format: '%s'", "invalid service type: '%s'",
// "invalid service instance id: '%s'".
zv::Result<ServiceId> ParseServiceId(std::string_view text);
// A new id of `type` whose instance id is a lower-cased ULID.
zv::Result<ServiceId> GenerateServiceId(std::string_view type);

inline constexpr std::string_view kRouterServiceType = "zvgw";
inline constexpr std::string_view kServiceIdEnv = "ZV_ROUTER_SERVICE_ID";

class Holder {
 public:
  virtual ~Holder() = default;
  virtual const std::string& NodeId() const = 0;
  virtual const ServiceId& GetServiceId() const = 0;
};

using HolderPtr = std::shared_ptr<const Holder>;

HolderPtr NewHolder(ServiceId service_id, std::string node_id);

// The router's service id: ZV_ROUTER_SERVICE_ID as it stands, else the
// trimmed content of `path`, else a new id written (atomically) to `path`.
// Fails on an unreadable file, a failed write, an id that does not parse or
// one of another type than "zvgw". A file holding an id is never rewritten.
zv::Result<ServiceId> GetOrGenerateServiceId(const zv::Context& ctx, const std::string& path);

}  // namespace zv::router::utils::nodeinfo
