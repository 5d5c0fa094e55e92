// RouterService: the client of the local router's registry, which sends the
// service's registration and unregistration over gRPC (one connection per
// call, plain text, no authorization).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "accessclient/models/trace_id.h"
#include "api/router/registry/registry.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::router {

namespace registry = ::zv::api::router::registry;

// Safe to share between threads.
class RouterService {
 public:
  virtual ~RouterService() = default;
  // "localhost:<router port>"
  virtual std::string GrpcAddress() const = 0;
  virtual Status RegisterService(const zv::Context& ctx, const registry::RegisterServiceRequest& req) = 0;
  virtual Status UnregisterService(const zv::Context& ctx, const registry::UnregisterServiceRequest& req) = 0;
};

// A client of the router at `grpc_address`; the trace id of each call's
// context goes along when `supplier` is given.
std::shared_ptr<RouterService> NewRouterService(std::string grpc_address,
                                                std::optional<models::TraceIdSupplier> supplier);

}  // namespace zv::accessclient::router
