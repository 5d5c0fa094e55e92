// The gRPC services the router's own gRPC server serves: the registry
// (ServiceResource over the registry handler) and the health ping.
#pragma once

#include <memory>

// registry.h first: it names ::grpc unqualified, before zv::router::service::grpc exists.
#include "router/service/registry/registry.h"
#include "router/service/grpc/system/system.h"

namespace zv::router::service::grpc::localregistry {

class GrpcHolder {
 public:
  virtual ~GrpcHolder() = default;
  virtual ::zv::api::router::registry::ServiceResourceServer* LocalServiceRegistry() = 0;
  virtual ::zv::api::router::system::HealthResourceServer* SystemHealth() = 0;
};

using GrpcHolderPtr = std::shared_ptr<GrpcHolder>;

// Both services over `registry`; they live as long as the holder.
GrpcHolderPtr NewGrpcHolder(registry::HandlerPtr registry);

}  // namespace zv::router::service::grpc::localregistry
