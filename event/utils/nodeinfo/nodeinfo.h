// The event service's identity on its node: its service id (type "zvev" and
// the instance id of the access service it reached), the node id, and the
// addresses its two listeners actually bound.
//
// Safe to share between threads: the ids never change, the addresses are
// guarded.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "accessclient/models/service_id.h"
#include "platform/core/result.h"

namespace zv::event::utils::nodeinfo {

using ServiceId = accessclient::models::ServiceId;

// Names of the two servers.
using Server = std::string;
inline const Server kRest = "rest";
inline const Server kGrpc = "grpc";

struct TcpAddress {
  std::string host;
  int port = 0;
  // "host:port", IPv6 hosts in brackets.
  std::string String() const;
};

class ServiceNodeInfoProvider {
 public:
  virtual ~ServiceNodeInfoProvider() = default;
  virtual const std::string& NodeId() const = 0;
  virtual const ServiceId& GetServiceId() const = 0;
};

class Holder : public ServiceNodeInfoProvider {
 public:
  // The address recorded for `server`, or nothing.
  virtual std::optional<TcpAddress> GetListenAddress(const Server& server) const = 0;
  // Records (or replaces) the address of `server`.
  virtual void SetActualListenAddress(const Server& server, TcpAddress address) = 0;
};

using HolderPtr = std::shared_ptr<Holder>;

HolderPtr NewHolder(ServiceId service_id, std::string node_id);

// The event service's id for the access service's id `access_id`: type
// "zvev", the same instance id. Fails with the service-id parser's message.
zv::Result<ServiceId> ConvertToEventServiceId(std::string_view access_id);

// As above; a failure ends the process with status 2 and the message.
ServiceId convertToEventServiceIdOrPanic(std::string_view access_id);

}  // namespace zv::event::utils::nodeinfo
