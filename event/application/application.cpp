#include "event/application/application.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/models/trace_id.h"
#include "accessclient/service/bootstrap.h"
#include "accessclient/utils/joinkey/joinkey.h"
#include "api/router/registry/registry.h"
#include "commons/log/reopen.h"
#include "commons/securitykeys/securitykeys.h"
#include "commons/utils/cmdline/cmdline.h"
#include "commons/utils/panicutil/panicutil.h"
#include "event/auth/auth.h"
#include "event/cache/baseurl/baseurl.h"
#include "event/cache/domain/domain.h"
#include "event/cache/proxy/proxy.h"
#include "event/config/config.h"
#include "event/httpclient/access/access.h"
#include "event/storage/datastore.h"
#include "event/httpclient/depotrix/depotrix.h"
#include "event/utils/home/home.h"
#include "event/utils/jsonschema/jsonschema.h"
#include "event/utils/log/log.h"
#include "event/utils/nodeinfo/nodeinfo.h"
#include "event/utils/tracing/tracing.h"
#include "event/utils/version/version.h"
#include "platform/context/tasks.h"
#include "platform/format/format.h"
#include "platform/signals/stop_signals.h"

namespace zv::event::application {
namespace {

using commons::utils::panicutil::DoOrPanicWithMessage;
namespace registry = api::router::registry;

inline const zv::ContextKey<std::chrono::steady_clock::time_point> kStartTimeKey{"zv.event.app.startTime"};

// The access client's logger over one of ours.
class accessClientLoggerAdapter final : public accessclient::utils::logger::Logger {
 public:
  explicit accessClientLoggerAdapter(std::shared_ptr<commons::log::Logger> logger) : logger_(std::move(logger)) {}
  void Log(accessclient::utils::logger::Level level, const zv::Context& ctx, std::string_view format,
           zv::format::Args args) override {
    using L = accessclient::utils::logger::Level;
    const commons::log::Level ours = level == L::kDebug  ? commons::log::Level::kDebug
                                     : level == L::kInfo ? commons::log::Level::kInfo
                                     : level == L::kWarn ? commons::log::Level::kWarn
                                                         : commons::log::Level::kError;  // no panic from a library line
    if (logger_->Enabled(ours)) logger_->Log(ours, ctx, commons::log::FormatText(format), args);
  }

 private:
  std::shared_ptr<commons::log::Logger> logger_;
};

void mustResolveSecurityKeys(const zv::Context& ctx, const config::Holder& holder, commons::log::Logger& startup,
                             std::shared_ptr<commons::log::Logger> startup_ptr) {
  const auto cfg = holder.Get();
  auto resolver = commons::securitykeys::NewResolver(
      {commons::securitykeys::WithTimeout(std::chrono::seconds(cfg.Shared.Security.BootstrapKeysReadTimeoutSecs)),
       commons::securitykeys::WithLogger(std::move(startup_ptr)),
       commons::securitykeys::WithJoinKeyEncodingChecker([](std::string_view key) -> zv::Status {
         auto padded = accessclient::utils::joinkey::internal::hexDecodeAndPad(key, 32);
         if (!padded) return zv::Fail(padded.error());
         return zv::Ok();
       })});
  if (auto st = resolver->Resolve(ctx, holder.SystemConfig()); !st) startup.Fatalfc(ctx, "%s", st.error().Text());
}

httpclient::access::ServiceInfo getAccessServiceInfoOrPanic(const zv::Context& ctx, std::int64_t port,
                                                            std::shared_ptr<commons::log::Logger> startup) {
  auto client = httpclient::access::NewAccessThinClient(zv::format::Sprintf("http://localhost:%d/", port), startup);
  DoOrPanicWithMessage("could not start application, failed to ping Access service",
                       [&] { return client->WaitForPing(ctx, std::chrono::seconds(120)); });
  auto info = client->GetServiceInfo(ctx);
  if (!info) {
    // The line is logged; the failure unwinds to main like any failed step.
    try {
      startup->Panicfc(ctx, "Could not get service info to generate event service id, Error: %+v", info.error());
    } catch (const commons::log::Panic& panic) {
      throw commons::utils::panicutil::StartFailure(panic.what());
    }
  }
  return *info;
}

// The repository-server client, then the caches in the order proxy, domain,
// base URL; their routines run on the application context.
void makeRepositoryClientAndCaches(const appcontext::ContextPtr& ctx) {
  const auto cfg = ctx->Config()->Get();
  const auto& factory = ctx->LoggerFactory();
  ctx->SetDepotrixClient(httpclient::depotrix::NewDepotrixClient(
      httpclient::depotrix::AccessTokenSource(ctx->AccessClient()->GetTokenService()), ctx->NodeInfo(),
      {static_cast<int>(cfg.Router.EntryPoints.InternalPort), cfg.Event.DepotrixClient.Request.Timeout},
      factory->GetLogger("depotrix_client")));
  appcontext::Caches caches;
  caches.Proxy = cache::proxy::NewProxyCache(ctx, factory->GetLogger("proxy_cache"));
  caches.Domain = cache::domain::NewDomainCache(ctx, factory->GetLogger("domain_cache"));
  caches.BaseUrl = cache::baseurl::NewBaseUrlCache(ctx, factory->GetLogger("baseurl_cache"));
  ctx->SetCaches(std::move(caches));
}

}  // namespace

Application::Application(appcontext::ContextPtr ctx, std::shared_ptr<server::rest::RouterService> rest,
                         std::shared_ptr<server::grpc::Server> grpc)
    : ctx_(std::move(ctx)),
      rest_(std::move(rest)),
      grpc_(std::move(grpc)),
      logger_(ctx_->LoggerFactory()->GetLogger("application")) {}

void Application::joinAccess() {
  const zv::Context& ctx = ctx_->Inner();
  accessclient::clientbase::SetLogger(
      std::make_shared<accessClientLoggerAdapter>(ctx_->LoggerFactory()->GetLogger("access_client")));
  DoOrPanicWithMessage("could not start application, failed to join Access service", [&]() -> Status {
    auto join_key = ctx_->Config()->SystemConfig()->GetJoinKey();
    if (!join_key) return Fail(join_key.error());
    const auto cfg = ctx_->Config()->Get();
    const auto rest = ctx_->NodeInfo()->GetListenAddress(utils::nodeinfo::kRest);
    const auto grpc = ctx_->NodeInfo()->GetListenAddress(utils::nodeinfo::kGrpc);
    registry::RegisterServiceRequest req;
    req.set_service_id(ctx_->NodeInfo()->GetServiceId().GetFormatName());
    req.set_node_id(ctx_->NodeInfo()->NodeId());
    auto* http = req.add_endpoints();
    http->set_port(rest ? rest->port : 0);
    http->set_protocol(registry::HTTP1);
    auto* http_path = http->add_paths();
    http_path->set_match("/event/(.*)");
    http_path->set_replace("/$1");
    auto* h2 = req.add_endpoints();
    h2->set_port(grpc ? grpc->port : 0);
    h2->set_protocol(registry::HTTP2);
    h2->add_paths()->set_match("/com\\.zorvik\\.event\\..*");
    req.mutable_health_check_endpoint()->set_port(rest ? rest->port : 0);
    req.mutable_health_check_endpoint()->set_path("/api/v1/system/ping");
    const auto version = utils::version::EventVersion();
    accessclient::models::ServiceVersion sv{std::string(utils::version::kProductName), version.Name(),
                                            version.Revision()};
    logger_->Debugfc(ctx, "Joining on port %d with request=%v and version=%v", cfg.Router.EntryPoints.InternalPort,
                     req.ShortDebugString(),
                     zv::format::Sprintf("{Name:%s Version:%s Revision:%s}", sv.Name, sv.Version, sv.Revision));
    auto logger = logger_;
    auto boot_logger = accessclient::utils::logger::NewBootstrapLogger(
        [logger, ctx](const std::string& line) { logger->Infofc(ctx, "%s", line); },
        [logger, ctx](const std::string& line) { logger->Debugfc(ctx, "%s", line); });
    auto bootstrap = accessclient::service::NewAccessClientBootstrapWithTrace(
        static_cast<int>(cfg.Router.EntryPoints.InternalPort), req, *join_key, boot_logger,
        accessclient::models::DefaultTraceIdSupplier(), sv);
    auto client = bootstrap->InitClient(ctx, {accessclient::service::WithJoinTimeout(cfg.Event.AccessClient.JoinTimeout)});
    if (!client) return Fail(client.error());
    ctx_->SetAccessClient(*client);
    return Ok();
  });
}

void Application::createSubscriptionStore() {
  DoOrPanicWithMessage("could not start application, failed to connect to Access Store", [&]() -> Status {
    auto client = ctx_->AccessClient();
    if (!client) return Fail(Error("the access client is not joined"));
    auto config = ctx_->Config();
    ctx_->SetDatastore(storage::NewAccessDatastore(ctx_->LoggerFactory()->GetLogger("database"),
                                                   client->NewPlatformConfigService(),
                                                   [config] { return config->SystemConfig()->GetMasterKey(); }));
    return Ok();
  });
  DoOrPanicWithMessage("could not start application, failed to initialize json schema validator", [&]() -> Status {
    auto validator = utils::jsonschema::NewJsonValidator(ctx_->LoggerFactory()->GetLogger("json_validator"));
    if (!validator) return Fail(validator.error());
    ctx_->SetJsonValidator(*validator);
    return Ok();
  });
}

void Application::showStartupMessages() {
  const auto* start = ctx_->Inner().Value(kStartTimeKey);
  const double secs =
      start == nullptr ? 0.0 : std::chrono::duration<double>(std::chrono::steady_clock::now() - *start).count();
  const auto rest = ctx_->NodeInfo()->GetListenAddress(utils::nodeinfo::kRest);
  const auto grpc = ctx_->NodeInfo()->GetListenAddress(utils::nodeinfo::kGrpc);
  logger_->Infofc(ctx_->Inner(),
                  "%s (%s) service initialization completed in %.3f seconds. HTTP server listening on %s. GRPC "
                  "server listening on %s",
                  utils::version::kProductName, utils::version::kServiceType, secs, rest ? rest->String() : "",
                  grpc ? grpc->String() : "");
}

void Application::Start() {
  const zv::Context& ctx = ctx_->Inner();
  DoOrPanicWithMessage("could not start application, failed to initialize TCP listener", [&]() -> Status {
    auto addr = rest_->Listen(ctx);
    if (!addr) return Fail(addr.error());
    ctx_->NodeInfo()->SetActualListenAddress(utils::nodeinfo::kRest, *addr);
    return Ok();
  });
  DoOrPanicWithMessage("could not start application, failed to initialize TCP listener", [&]() -> Status {
    auto addr = grpc_->Listen(ctx);
    if (!addr) return Fail(addr.error());
    ctx_->NodeInfo()->SetActualListenAddress(utils::nodeinfo::kGrpc, *addr);
    return Ok();
  });
  joinAccess();
  makeRepositoryClientAndCaches(ctx_);
  createSubscriptionStore();
  auto auth = auth::NewAuthenticationService(ctx_);
  const auto caches = ctx_->GetCaches();
  events_ = features::events::RegisterServices(ctx_, caches.Proxy, caches.BaseUrl);
  DoOrPanicWithMessage("could not start application, failed to initialize GRPC server",
                       [&] { return grpc_->Serve(ctx, auth, events_); });
  DoOrPanicWithMessage("could not start application, failed to initialize HTTP server",
                       [&] { return rest_->Serve(ctx, auth); });
  showStartupMessages();
}

void Application::Wait(platform::signals::StopSignals& signals) {
  const int sig = signals.Wait();
  logger_->Infofc(ctx_->Inner(), "Received OS signal: %v", platform::signals::StopSignals::Name(sig));
}

void Application::Stop() {
  const zv::Context& ctx = ctx_->Inner();
  logger_->Tracefc(ctx, "Stopping application...");
  grpc_->Stop();
  logger_->Debugfc(ctx, "Zorvik Event GRPC server stopped");
  if (auto st = rest_->Close(); !st) {
    logger_->Warningfc(ctx, "Zorvik Event REST server stopped with error: %+v", st.error());
  } else {
    logger_->Debugfc(ctx, "Zorvik Event REST server stopped");
  }
  if (auto st = ctx_->Close(); !st) logger_->Warningfc(ctx, "Zorvik Event context stopped with error: %+v", st.error());
  // The context's end has cancelled the deliveries in flight: their
  // outcomes are logged before the stop is (within a bound: an event that
  // was queued and never started keeps its count).
  if (events_) (void)events_->WaitIdle(std::chrono::seconds(5));
  // This joins their threads.
  events_.reset();
  logger_->Infofc(ctx, "Zorvik Event stopped");
}

std::unique_ptr<Application> Bootstrap(const zv::Context& base, std::shared_ptr<const commons::home::ZorvikServiceHome> service_home,
                                       std::shared_ptr<commons::log::Logger> console) {
  auto tracer = utils::tracing::NewTracer(std::string(utils::version::kServiceType), console);
  auto [ctx, finish_span] = tracer->StartSpanFromContext(base, "startUp");
  auto home = utils::home::NewAppHome(std::move(service_home));
  console->Infofc(ctx, "%s (%s) service initialization started. Version: %s PID: %d Home: %s",
                  utils::version::kProductName, utils::version::kServiceType,
                  utils::version::EventVersion().InfoString(), static_cast<int>(::getpid()), home->ProductHomeDir());
  auto holder = config::NewHolder(ctx, home->SystemConfigFile(), console);
  // The router refuses a registration without a node id; better said here.
  if (holder->Get().Shared.Node.Id.empty()) {
    console->Fatalfc(ctx, "Could not initialize configuration: %v", "the node id (shared.node.id) is not set");
  }
  auto factory = config::NewLoggerFactory(*holder, *home, console);
  auto startup = factory->GetLogger("startup");
  startup->Infofc(ctx, "Effective configuration:\n%s", holder->SystemConfig()->PrintableEffectiveConfig());
  mustResolveSecurityKeys(ctx, *holder, *startup, startup);
  const auto cfg = holder->Get();
  const auto info = getAccessServiceInfoOrPanic(ctx, cfg.Router.EntryPoints.InternalPort, startup);
  auto node_info = utils::nodeinfo::NewHolder(utils::nodeinfo::convertToEventServiceIdOrPanic(info.Id),
                                              cfg.Shared.Node.Id);
  startup->Infofc(ctx, "Zorvik Event Service ID: %s", node_info->GetServiceId().GetFormatName());
  startup->Infofc(ctx, "Zorvik Event Node ID   : %s", node_info->NodeId());
  startup->Infofc(ctx, "Zorvik Event Node IP   : %s", cfg.Shared.Node.Ip);
  auto app_ctx = appcontext::Create(ctx, home, holder, node_info, tracer, factory);
  finish_span();
  return std::make_unique<Application>(app_ctx, server::rest::NewRouterService(app_ctx),
                                       server::grpc::NewServer(app_ctx));
}

namespace {

void runApplication(const zv::Context& base, std::shared_ptr<commons::log::Logger> console,
                    platform::signals::StopSignals& signals, commons::log::LogReopener& reopener) {
  // Every background task of the program; joined before returning.
  auto tasks = std::make_shared<zv::TaskOwner>();
  // Ended when a start-up step fails, so that what already runs stops.
  auto [root, cancel_root] = zv::WithCancel(zv::WithTaskOwner(base, tasks));
  const zv::Context ctx = root.WithValue(kStartTimeKey, std::chrono::steady_clock::now());
  auto home = commons::home::Create(utils::version::kServiceName);
  if (!home) console->Fatalfc(ctx, "Could not create service home: %+v", home.error());
  std::unique_ptr<Application> app;
  commons::utils::panicutil::StartOrStop(
      [&] {
        app = Bootstrap(ctx, *home, console);
        reopener.ReportTo(commons::log::ReopenReport(app->Context()->LoggerFactory()->GetLogger("application")));
        app->Start();
      },
      cancel_root,
      [&] {
        reopener.ReportTo({});
        if (app) app->Stop();
        app.reset();
      },
      *tasks);
  app->Wait(signals);
  app->Stop();
  reopener.ReportTo({});
  app.reset();
  tasks->Join();
}

}  // namespace

int Main(int argc, char** argv) {
  int status = 0;
  auto version = commons::utils::cmdline::ParseVersionFlag(argc, argv, "event", "Show Zorvik Event version and exit", status);
  if (!version) return status;
  if (*version) {
    const std::string line = utils::version::EventVersion().InfoString() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  // A closed console pipe must not end the service. SIGINT and SIGTERM stop
  // it once Wait runs; before, they end it at once. SIGHUP (logrotate's
  // rename rotation) reopens the log files from the start on.
  ::signal(SIGPIPE, SIG_IGN);
  auto reopener = std::make_shared<commons::log::LogReopener>();
  auto signals = platform::signals::StopSignals::Start(
      {.end_at_once_until_armed = true, .others = {SIGHUP}, .on_other = [reopener](int) { reopener->Reopen(); }});
  if (!signals) {
    std::fputs(("could not subscribe to signals: " + signals.error().Text() + "\n").c_str(), stderr);
    return 1;
  }
  const int ended = commons::utils::panicutil::ExitStatusOf(
      [&] { runApplication(zv::Context::Background(), utils::log::ConsoleLogger(), **signals, *reopener); });
  std::fflush(stdout);
  return ended;
}

}  // namespace zv::event::application
