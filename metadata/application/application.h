// The metadata program: its command line, the start-up that builds the
// foundation objects in order (tracer, home, configuration, loggers, keys,
// assets, APM agent, database) into one AppContainer, the wiring of every
// component (wiring.cpp), and the server manager that serves HTTP.
//
// Start-up failures write a panic-level line and end the process with status
// 2. Once joined and registered, SIGINT and SIGTERM stop it in order: the
// manager's Stop (unregistered from the router, requests in flight answered,
// components closed), then status 0. During start-up they end it at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commons/newrelic/agent.h"
#include "metadata/base/metrics/metric_service.h"
#include "metadata/common/context/container/container.h"
#include "metadata/graphql/dataloaders.h"
#include "metadata/graphql/handler.h"
#include "metadata/rest/router/routes.h"
#include "metadata/services/accessclient/client.h"
#include "metadata/services/configuration/config_service.h"
#include "metadata/services/httpserver/router_service.h"
#include "metadata/services/server/server_bearer.h"
#include "platform/http/server/handler.h"

namespace zv::metadata::application {

using common::context::container::AppContainer;

// Owns the five components that hold tasks or connections and is the only
// thing that closes them. Run blocks the calling task while HTTP is served.
class ServerManager {
 public:
  virtual ~ServerManager() = default;
  virtual std::shared_ptr<services::accessclient::Client> AccessClient() const = 0;
  virtual platform::http::Handler Handler() const = 0;
  // Serves until the server is closed; a listen or serve failure writes
  // "Could not start server. Error: %+v" at panic level.
  virtual void Run(const zv::Context& ctx) = 0;
  virtual std::shared_ptr<services::server::ServerBearer> ServerBearer() const = 0;
  // Unregisters from the local router and closes the server bearer, the
  // router service, the access client, the metric service and the tracer,
  // in this order. Failures are written to standard output; never fails.
  virtual void Stop(const zv::Context& ctx) = 0;
};

// The GraphQL handler and its loader factory, each owning a worker pool that
// its destructor stops and joins. The server manager keeps them and drops
// them at stop, the handler first.
struct GraphqlParts {
  std::shared_ptr<const graphql::GraphqlDataLoaderFactory> factory;
  std::shared_ptr<graphql::GraphqlHandler> handler;
};

std::shared_ptr<ServerManager> NewServerManager(const AppContainer& container,
                                                std::shared_ptr<services::server::ServerBearer> server_bearer,
                                                std::shared_ptr<services::httpserver::RouterService> router_service,
                                                std::shared_ptr<services::configuration::ConfigService> config_service,
                                                std::shared_ptr<base::metrics::MetricService> metric_service,
                                                std::shared_ptr<services::accessclient::Client> access_client,
                                                rest::router::Routes routes, GraphqlParts graphql = {});

// The join of this node's service through the local router (ping, join,
// registration of "/metadata/(.*)"); an unreadable join key or a failed join
// is a panic-level line.
std::shared_ptr<services::accessclient::Client> InitAccessClientWithRouter(
    const AppContainer& container, const std::shared_ptr<services::server::ServerBearer>& server_bearer,
    services::accessclient::ClientProvider& provider);

// The APM agent, or null when disabled or when it cannot be made (then
// "Could not init new relic agent. Error [%s]" is logged).
std::shared_ptr<commons::newrelic::Agent> InitNewRelicAgent(const zv::Context& ctx, const std::string& license_key,
                                                            const std::string& app_name, bool enabled,
                                                            bool debug_log_enabled, bool distributed_tracing_enabled,
                                                            std::shared_ptr<commons::log::Logger> logger);

// Migrations, the start banner, the wiring.
std::shared_ptr<ServerManager> CreateApp(std::shared_ptr<const AppContainer> container);

// Builds every component once, in order, and returns the manager.
std::shared_ptr<ServerManager> initializeServerManager(std::shared_ptr<const AppContainer> container_ptr);

// Ends start-up: a panic-level line of `err` written by `logger`, then the
// Panic that main turns into status 2.
[[noreturn]] void PanicWith(commons::log::Logger& logger, const zv::Context& ctx, const Error& err);

// The program: the exit status.
int Main(int argc, char** argv);

}  // namespace zv::metadata::application
