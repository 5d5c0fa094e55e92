// The wiring: every component of the program built exactly once, in a fixed
// order, each handed the container and the components it depends on. The
// server record, its heartbeat and the router registration exist before any
// route; the port opens only after the whole graph exists (in Run).
#include <chrono>
#include <cstdint>
#include <memory>

#include "metadata/application/application.h"
#include "metadata/application/wiring_data.h"
#include "metadata/db/daos/servers/servers_dao.h"
#include "metadata/db/storage/servers/servers_storage.h"
#include "metadata/rest/handlers/system_handler.h"
#include "metadata/services/auth/authorization.h"
#include "metadata/services/system/system_service.h"

namespace zv::metadata::application {
namespace {

std::uint8_t provideNodeIdBits() { return services::server::kNodeIdBits; }
std::chrono::nanoseconds provideHeartbeatInterval() { return services::server::kHeartbeatInterval; }

util::serviceid::ServiceId serviceIdFromServer(const services::server::ServerBearer& bearer) {
  return bearer.GetServiceId();
}

// The GraphQL API over the same DAOs and permissions filter as the REST
// handlers; a schema that does not build stops the program.
GraphqlParts wireGraphql(const std::shared_ptr<const AppContainer>& container_ptr, const DataHandlers& data) {
  const AppContainer& container = *container_ptr;
  auto graphqlRoot = std::make_shared<const graphql::Resolver>(container, data.loaderDaos.packagesDao,
                                                               data.loaderDaos.versionsDao, data.filesDao,
                                                               data.permissionsFilter);
  GraphqlParts gql;
  gql.factory = std::make_shared<const graphql::GraphqlDataLoaderFactory>(container_ptr, data.loaderDaos);
  auto graphqlHandler = graphql::NewGraphqlHandler(container_ptr, graphqlRoot, data.permissionsFilter, gql.factory);
  if (!graphqlHandler) {
    PanicWith(*container.Logger()->GetLogger("graphql_handler"), container.Ctx(), graphqlHandler.error());
  }
  gql.handler = *graphqlHandler;
  return gql;
}

}  // namespace

std::shared_ptr<ServerManager> initializeServerManager(std::shared_ptr<const AppContainer> container_ptr) {
  const AppContainer& container = *container_ptr;
  // Server.
  std::shared_ptr<db::daos::servers::ServersDao> serversDao = db::daos::servers::NewServerDao(container);
  auto serverStorage = db::storage::servers::NewServerStorageService(container, serversDao);
  auto configService = services::configuration::NewConfigService(container);
  auto serverBearer = services::server::NewServerBearer(container, serverStorage, configService, provideNodeIdBits(),
                                                        provideHeartbeatInterval());
  auto routerService = std::make_shared<services::httpserver::RouterService>(container, serverBearer);
  // Metrics.
  auto metricService = base::metrics::NewMetricService(container, base::metrics::AllProviders(container));
  // Access: the join and the registration with the local router.
  auto provider = services::accessclient::NewDefaultAccessClientProvider();
  auto accessClient = InitAccessClientWithRouter(container, serverBearer, *provider);
  auto serviceId = serviceIdFromServer(*serverBearer);
  auto authService = services::auth::NewAuthorizationService(container, accessClient, serviceId);
  routerService->ServeProfiling(*authService);
  auto systemService = services::system::NewSystemService(container, serverBearer);
  auto systemHandler = rest::handlers::NewSystemHandler(container, systemService);

  // Data access, services and their handlers.
  auto data = wireDataHandlers(container, *serverBearer, accessClient);

  auto metricsHandler = rest::handlers::NewMetricsHandler(container, metricService);
  auto swaggerHandler = rest::handlers::NewSwaggerHandler(container);

  GraphqlParts gql = wireGraphql(container_ptr, data);

  rest::router::RouteInput in;
  in.routerService = routerService;
  in.authService = authService;
  in.systemHandler = systemHandler;
  in.packageHandler = data.packageHandler;
  in.versionHandler = data.versionHandler;
  in.fileHandler = data.fileHandler;
  in.searchHandler = data.searchHandler;
  in.statsHandler = data.statsHandler;
  in.pathHandler = data.pathHandler;
  in.metricsHandler = metricsHandler;
  in.swaggerHandler = swaggerHandler;
  in.graphqlHandler = gql.handler;
  auto routes = rest::router::InitRoutes(in);
  return NewServerManager(container, serverBearer, routerService, configService, metricService, accessClient, routes,
                          std::move(gql));
}

}  // namespace zv::metadata::application
