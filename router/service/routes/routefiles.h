// The contents of the proxy engine's route files, built as TOML documents
// (never pasted as text, so no value can change the file's structure):
// the router's own routes, the unhealthy-node catch-all, one file per local
// service and one for all remote services. Deterministic: the same input
// always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "router/dao/model/externalservices.h"
#include "router/dao/model/localservice.h"

namespace zv::router::service::routes {

// "router-routes.toml": the router's gRPC and REST API on the internal entry
// point, its ping and health on the external one, and the empty "blackhole".
std::string RouterRoutesFile(std::int64_t grpc_port, std::int64_t gantry_api_port);

// "unhealthy-route.toml": every external request but the router's ping and
// health answered 503.
std::string UnhealthyNodeRouteFile();

// The routes of one local service to its ports on its host. Fails with
// "unsupported protocol '%s'" or when a path cannot be represented.
zv::Result<std::string> LocalRouteFile(const dao::model::LocalService& service);

// "external-routes.toml": per remote service and path, a frontend per node
// pinned by "X-Zorvik-Route-To", a 503 for any other pin, and (when no local
// instance exists) one balanced over the remote nodes. Paths, node ids and
// addresses that cannot be written safely, and names that would clash with
// one already written, are left out and logged.
std::string ExternalRoutesFile(const zv::Context& ctx, const dao::model::ExternalServices& services);

}  // namespace zv::router::service::routes
