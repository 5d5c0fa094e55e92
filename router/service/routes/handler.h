// The route-file handler: writes and removes the proxy engine's route files
// under the routes folder and touches "routes.marker" after every change so
// that the engine reloads them.
//
// Holds no lock and never changes after construction; each file is replaced
// whole (atomic rename), so calls may come from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "router/utils/home/home.h"
#include "router/utils/configmodel/config.h"
#include "router/dao/model/externalservices.h"
#include "router/dao/model/localservice.h"

namespace zv::router::service::routes {

inline constexpr std::string_view kMarkerFile = "routes.marker";
inline constexpr std::string_view kRouterRoutesFile = "router-routes.toml";
inline constexpr std::string_view kUnhealthyNodeRouteFile = "unhealthy-route.toml";
inline constexpr std::string_view kExternalRoutesFile = "external-routes.toml";

class Handler {
 public:
  virtual ~Handler() = default;

  // Writes the service's file (its unique name and ".toml" in the local
  // folder) and touches the marker; a generation or write error is returned
  // and nothing is touched.
  virtual zv::Status AddLocalServiceRoute(const zv::Context& ctx, const dao::model::LocalService& service) = 0;
  // Empties the server, local and external folders, in this order; stops at
  // the first error. The marker is not touched.
  virtual zv::Status ClearAllRoutes(const zv::Context& ctx) = 0;
  // Writes the router's own routes and touches the marker.
  virtual zv::Status CreateServerRoutes(const zv::Context& ctx) = 0;
  // Writes the catch-all unless it already exists (then nothing happens).
  virtual zv::Status CreateUnhealthyNodeRoute(const zv::Context& ctx) = 0;
  // Removes the service's file when it exists and touches the marker;
  // failures are logged.
  virtual void RemoveLocalServiceRoute(const zv::Context& ctx, const std::string& unique_name) = 0;
  // Removes the catch-all when it exists and touches the marker.
  virtual void RemoveUnhealthyNodeRoute(const zv::Context& ctx) = 0;
  // Rewrites the external file (and touches the marker) only when its bytes
  // differ from the file on disk; true when it was written.
  virtual zv::Result<bool> SetExternalRoutesIfChanged(const zv::Context& ctx,
                                                      const dao::model::ExternalServices& services) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// The handler over the home's routes folders, with the gRPC and engine API
// ports of `config`.
HandlerPtr NewHandler(const utils::configmodel::Config& config, const utils::home::AppHomePtr& home);

}  // namespace zv::router::service::routes
