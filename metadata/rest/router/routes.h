// The HTTP routes of the metadata service: every path, method, guard and
// handler operation, registered once on the router service's engine after all
// handlers exist and before the port opens.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metadata/graphql/handler.h"
#include "metadata/rest/handlers/file_handler.h"
#include "metadata/rest/handlers/package_handler.h"
#include "metadata/rest/handlers/search/search_handler.h"
#include "metadata/rest/handlers/system_handler.h"
#include "metadata/rest/handlers/version_handler.h"
#include "metadata/services/auth/authorization.h"
#include "metadata/services/httpserver/router_service.h"

namespace zv::metadata::rest::router {

namespace handlers = ::zv::metadata::rest::handlers;

// What InitRoutes binds. The search handler joins this record (after
// `fileHandler`) when that API is built.
struct RouteInput {
  std::shared_ptr<services::httpserver::RouterService> routerService;
  std::shared_ptr<services::auth::AuthorizationService> authService;
  std::shared_ptr<handlers::SystemHandler> systemHandler;
  std::shared_ptr<handlers::PackageHandler> packageHandler;
  std::shared_ptr<handlers::VersionHandler> versionHandler;
  std::shared_ptr<handlers::FileHandler> fileHandler;
  std::shared_ptr<handlers::SearchHandler> searchHandler;
  std::shared_ptr<handlers::StatsHandler> statsHandler;
  std::shared_ptr<handlers::PathHandler> pathHandler;
  std::shared_ptr<handlers::MetricsHandler> metricsHandler;
  std::shared_ptr<handlers::SwaggerHandler> swaggerHandler;
  std::shared_ptr<graphql::GraphqlHandler> graphqlHandler;
};

// One registered route: its method and full pattern ("/api/v1/packages/:pkgid").
struct RegisteredRoute {
  std::string method;
  std::string pattern;
};

// Proof that the routes are registered (the server manager takes one), with
// what was registered, in order, for checking the API description against.
struct Routes {
  std::vector<RegisteredRoute> registered;
};

// Registers "/api-docs", then "/api/v1", then names the APM transactions.
Routes InitRoutes(const RouteInput& in);

}  // namespace zv::metadata::rest::router
