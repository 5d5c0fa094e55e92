#include "metadata/application/application.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <utility>

#include "api/router/registry/registry.h"
#include "commons/appinfo/appinfo.h"
#include "commons/log/process.h"
#include "commons/log/reopen.h"
#include "commons/utils/cmdline/cmdline.h"
#include "metadata/base/assets.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/db/config_settings.h"
#include "metadata/base/db/migrations/bearer_migrations.h"
#include "metadata/base/home.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/base/messages.h"
#include "metadata/base/tracing_bearer.h"
#include "metadata/common/log/log.h"
#include "metadata/util/tracing/tracing.h"
#include "platform/format/format.h"
#include "platform/signals/stop_signals.h"

namespace zv::metadata::application {
namespace {

namespace svc = base;

// How long a stop waits for the requests in flight.
constexpr std::chrono::seconds kRequestsGrace{10};

void WriteStdout(const std::string& line) {
  (void)commons::log::internal::WriteFd(1, line + "\n");  // nothing to do when stdout is gone
}

class serverManager final : public ServerManager {
 public:
  serverManager(std::shared_ptr<services::server::ServerBearer> server_bearer,
                std::shared_ptr<services::httpserver::RouterService> router_service,
                std::shared_ptr<services::configuration::ConfigService> config_service,
                std::shared_ptr<services::accessclient::Client> access_client,
                std::shared_ptr<commons::log::Logger> logger, std::vector<std::function<Status()>> closers,
                GraphqlParts graphql)
      : serverBearer(std::move(server_bearer)),
        routerService(std::move(router_service)),
        configService(std::move(config_service)),
        accessClient(std::move(access_client)),
        logger(std::move(logger)),
        closers(std::move(closers)),
        graphql(std::move(graphql)) {}

  std::shared_ptr<services::accessclient::Client> AccessClient() const override { return accessClient; }
  platform::http::Handler Handler() const override { return routerService->Handler(); }
  void Run(const zv::Context& ctx) override { routerService->Run(ctx); }
  std::shared_ptr<services::server::ServerBearer> ServerBearer() const override { return serverBearer; }

  void Stop(const zv::Context& ctx) override {
    const std::string service_id = serverBearer->GetServiceId().String();
    api::router::registry::UnregisterServiceRequest req;
    req.set_service_id(service_id);
    req.set_node_id(serverBearer->GetNodeSharedId());
    auto router = accessClient ? accessClient->Router() : nullptr;
    const Status st = router ? router->UnregisterService(ctx, req)
                             : Status(Fail(Error("the access client has no router client")));
    if (!st) WriteStdout(zv::format::Sprintf("failed unregistering from router during shutdown: %+v", st.error()));
    for (const auto& close : closers) {
      if (auto err = close(); !err) WriteStdout(zv::format::Sprintf("Error while shutting down %+v", err.error()));
    }
    graphql.handler.reset();
    graphql.factory.reset();
  }

 private:
  std::shared_ptr<services::server::ServerBearer> serverBearer;
  std::shared_ptr<services::httpserver::RouterService> routerService;
  std::shared_ptr<services::configuration::ConfigService> configService;
  std::shared_ptr<services::accessclient::Client> accessClient;
  std::shared_ptr<commons::log::Logger> logger;
  std::vector<std::function<Status()>> closers;
  GraphqlParts graphql;
};

// Steps of main to run on the way out, last registered first.
class Cleanup {
 public:
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  ~Cleanup() { Run(); }

 private:
  std::vector<std::function<void()>> steps_;
};

void initializeInfra(const AppContainer& container, commons::log::Logger& logger) {
  auto database_logger = container.Logger()->GetLogger("database");
  if (auto st = svc::db::migrations::ExecMigrations(container.Ctx(), *container.Database(), *database_logger,
                                                    *container.Assets());
      !st) {
    logger.Panicfc(container.Ctx(), "Could not execute database migrations %+v", st.error());
  }
}

int runProgram(platform::signals::StopSignals& signals, commons::log::LogReopener& reopener) {
  Cleanup cleanup;
  auto bootstrap = common::log::NewBootstrapLogger();
  try {
    // Tracer, then the start-up span whose context every step carries.
    std::shared_ptr<const svc::OpentracingBearer> tracing = svc::NewOpentracingBearer("metadata", bootstrap);
    auto [ctx, finish_span] = util::tracing::StartSpanFromContext(zv::Context::Background(), "startUp");
    cleanup.Add(finish_span);

    auto home = svc::NewHomeDirBearer("");
    if (!home) PanicWith(*bootstrap, ctx, home.error());
    auto config = svc::NewConfigBearer(ctx, *home, bootstrap);
    if (!config) PanicWith(*bootstrap, ctx, config.error());
    auto loggers = svc::NewLoggerBearer(ctx, *config, *home);
    if (!loggers) PanicWith(*bootstrap, ctx, loggers.error());
    auto init = (*loggers)->GetLogger("init");
    reopener.ReportTo(commons::log::ReopenReport(init));
    cleanup.Add([&reopener] { reopener.ReportTo({}); });
    auto plain = (*loggers)->GetPlainLogger();
    if (auto st = (*config)->ValidateConfig(ctx, plain); !st) PanicWith(*plain, ctx, st.error());
    (*config)->PrintEffectiveConfig(ctx, *plain);
    if (auto st = svc::MustResolveSecurityKeys(ctx, **config, init); !st) PanicWith(*init, ctx, st.error());
    auto assets = svc::NewAssetsBearer();
    auto switches = svc::db::NewDatabaseFeatures(*config);

    const auto cfg = (*config)->Get();
    auto agent = InitNewRelicAgent(ctx, cfg->NewRelic.LicenseKey, cfg->NewRelic.AppName, cfg->NewRelic.Enabled,
                                   cfg->NewRelic.EnableDebugLog, cfg->NewRelic.DistributedTracerEnabled, init);
    if (agent) cleanup.Add([agent] { (void)agent->Close(); });

    auto database = svc::db::NewDatabaseBearer(ctx, *config, **loggers, agent, switches);
    if (!database) PanicWith(*init, ctx, database.error());

    AppContainer::Bearers bearers;
    bearers.database = *database;
    bearers.logger = *loggers;
    bearers.config = *config;
    bearers.assets = assets;
    bearers.home = *home;
    bearers.tracing = tracing;
    bearers.agent = agent;
    auto container = std::make_shared<const AppContainer>(ctx, std::move(bearers));

    auto manager = CreateApp(container);
    // Joined and registered: from here on SIGINT and SIGTERM stop the
    // service in order (before, they end it at once).
    auto [serving, stop_serving] = zv::WithCancel(ctx);
    signals.Arm([end = stop_serving](int) { end(); });
    manager->Run(serving);
    if (const int sig = signals.Received(); sig != 0) {
      auto logger = (*loggers)->GetLogger("server_manager");
      logger->Infofc(ctx, "Received OS signal: %v", platform::signals::StopSignals::Name(sig));
      logger->Infofc(ctx, "Shutting down");
      manager->Stop(ctx);
      logger->Infofc(ctx, "Zorvik Metadata stopped");
    }
    cleanup.Run();
    return 0;
  } catch (const commons::log::Panic& p) {
    cleanup.Run();
    (void)commons::log::internal::WriteFd(2, std::string("panic: ") + p.what() + "\n");
    return 2;
  }
}

}  // namespace

[[noreturn]] void PanicWith(commons::log::Logger& logger, const zv::Context& ctx, const Error& err) {
  logger.Panicfc(ctx, "%+v", err);  // throws; a logger that returns falls through to the throw below
  throw commons::log::Panic(err.Text());
}

std::shared_ptr<ServerManager> NewServerManager(const AppContainer& container,
                                                std::shared_ptr<services::server::ServerBearer> server_bearer,
                                                std::shared_ptr<services::httpserver::RouterService> router_service,
                                                std::shared_ptr<services::configuration::ConfigService> config_service,
                                                std::shared_ptr<base::metrics::MetricService> metric_service,
                                                std::shared_ptr<services::accessclient::Client> access_client,
                                                rest::router::Routes /*routes*/, GraphqlParts graphql) {
  auto tracing = container.OpentracingBearer();
  std::vector<std::function<Status()>> closers{
      [b = server_bearer] { return b->Close(); },
      // Requests in flight are answered; the router no longer sends new ones.
      [r = router_service] { return r->Close(kRequestsGrace); },
      [a = access_client] { return a ? a->Close() : Status(Ok()); },
      [m = metric_service] { return m->Close(); },
      [t = tracing] { return t ? t->Close() : Status(Ok()); },
  };
  return std::make_shared<serverManager>(std::move(server_bearer), std::move(router_service), std::move(config_service),
                                         std::move(access_client), container.Logger()->GetLogger("server_manager"),
                                         std::move(closers), std::move(graphql));
}

std::shared_ptr<services::accessclient::Client> InitAccessClientWithRouter(
    const AppContainer& container, const std::shared_ptr<services::server::ServerBearer>& server_bearer,
    services::accessclient::ClientProvider& provider) {
  auto logger = container.Logger()->GetLogger("access_client");
  const std::string node_id = server_bearer->GetNodeSharedId();
  const std::string service_id = server_bearer->GetServiceId().String();
  const auto cfg = container.Config()->Get();
  auto join_key = container.Config()->SystemConfig()->GetJoinKey();
  if (!join_key) PanicWith(*logger, container.Ctx(), join_key.error());
  return services::accessclient::NewAccessClientWithRouter(
      container.Ctx(), logger, provider, node_id, service_id, static_cast<int>(cfg->Port),
      static_cast<int>(cfg->Router.Port), *join_key, cfg->AccessClient.JoinTimeout);
}

std::shared_ptr<commons::newrelic::Agent> InitNewRelicAgent(const zv::Context& ctx, const std::string& license_key,
                                                            const std::string& app_name, bool enabled,
                                                            bool debug_log_enabled, bool distributed_tracing_enabled,
                                                            std::shared_ptr<commons::log::Logger> logger) {
  if (!enabled) return nullptr;
  commons::newrelic::AgentConfig c;
  c.Logger = logger;
  c.EnableDebugLog = debug_log_enabled;
  c.DistributedTracerEnabled = distributed_tracing_enabled;
  c.ServiceName = "zvmt";
  c.AppName = app_name;
  c.LicenseKey = license_key;
  auto agent = commons::newrelic::NewAgent(ctx, std::move(c));
  if (!agent) {
    logger->Errorfc(ctx, "Could not init new relic agent. Error [%s]", agent.error().Text());
    return nullptr;
  }
  return *agent;
}

std::shared_ptr<ServerManager> CreateApp(std::shared_ptr<const AppContainer> container_ptr) {
  const AppContainer& container = *container_ptr;
  auto logger = container.Logger()->GetLogger("app_initializer");
  logger->Debugfc(container.Ctx(), "Initialize infrastructure");
  initializeInfra(container, *logger);
  logger->Infofc(container.Ctx(), "%s", svc::InitializationStartMessage(container.HomeDir()->HomeVarDirectory()));
  logger->Debugfc(container.Ctx(), "Wiring components");
  return initializeServerManager(std::move(container_ptr));
}

int Main(int argc, char** argv) {
  int status = 0;
  auto version = commons::utils::cmdline::ParseVersionFlag(argc, argv, "metadata", "Show metadata version and exit",
                                                           status);
  if (!version) return status;
  if (*version) {
    const std::string line = commons::appinfo::Version().InfoString() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // A console that went away must not end the service. SIGHUP (logrotate's
  // rename rotation) reopens the log files from the start on.
  ::signal(SIGPIPE, SIG_IGN);
  auto reopener = std::make_shared<commons::log::LogReopener>();
  auto signals = platform::signals::StopSignals::Start(
      {.end_at_once_until_armed = true, .others = {SIGHUP}, .on_other = [reopener](int) { reopener->Reopen(); }});
  if (!signals) {
    (void)commons::log::internal::WriteFd(2, "could not subscribe to signals: " + signals.error().Text() + "\n");
    return 1;
  }
  const int code = runProgram(**signals, *reopener);
  std::fflush(nullptr);
  // Tasks of the access client and the loggers are not stopped on these
  // paths; leave without running their destructors.
  commons::log::internal::ExitProcess(code);
}

}  // namespace zv::metadata::application
