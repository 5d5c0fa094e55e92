#include "router/application/application.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accessclient/utils/joinkey/joinkey.h"
#include "commons/log/reopen.h"
#include "commons/securitykeys/securitykeys.h"
#include "commons/utils/cmdline/cmdline.h"
#include "commons/utils/panicutil/panicutil.h"
#include "platform/context/tasks.h"
#include "platform/http/url.h"
#include "platform/format/format.h"
#include "platform/signals/stop_signals.h"
#include "router/client/access/access.h"
#include "router/client/access/join/join.h"
#include "router/client/httpclient/httpclient.h"
#include "router/application/services/services.h"
#include "router/utils/version/version.h"
#include "platform/tracing/span.h"
#include "router/utils/log/log.h"

namespace zv::router::application {
namespace {

using utils::log::Fatalfc;
using utils::log::Level;
using utils::log::logf;

// From the first moment on: a closed console pipe must not end the router
// (writes fail with EPIPE instead); SIGINT and SIGTERM stop it once Wait
// runs (earlier they end it at once); SIGHUP (logrotate's rename rotation)
// reopens its log files, and SIGUSR1, the engine's log-rotation signal, is
// only noted (the router's own writer keeps its files).
zv::Result<std::unique_ptr<platform::signals::StopSignals>> TakeProcessSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  auto reopener = std::make_shared<commons::log::LogReopener>();
  reopener->ReportTo([](const zv::Status& st) {
    if (st) {
      logf(zv::Context::Background(), Level::kInfo, "Received OS signal: %v; log files reopened", "hangup");
    } else {
      logf(zv::Context::Background(), Level::kError, "Received OS signal: %v; reopening the log files failed: %v",
           "hangup", st.error());
    }
  });
  platform::signals::StopSignalOptions o;
  o.end_at_once_until_armed = true;
  o.others = {SIGHUP, SIGUSR1};
  o.on_other = [reopener](int sig) {
    if (sig == SIGHUP) return reopener->Reopen();
    logf(zv::Context::Background(), Level::kInfo, "Received OS signal: %v; log files are kept, the router goes on",
         platform::signals::StopSignals::Name(sig));
  };
  return platform::signals::StopSignals::Start(std::move(o));
}

zv::Context StartTrace(const zv::Context& ctx, std::string_view name) {
  auto out = platform::tracing::ContextWithSpan(ctx, platform::tracing::NewSpan(std::nullopt));
  logf(out, Level::kTrace, "Beginning of trace id for operation: %s", name);
  return out;
}

void InitApplicationLogger(const zv::Context& ctx, const utils::home::AppHomePtr& home, config::Holder& holder) {
  holder.AddUpdateListener({"Configure Application Logger", [home](const zv::Context& c, config::Config cfg) {
                              logf(c, Level::kDebug, "Setting application logger with parameters: %+v",
                                   cfg.Router.Logging.Application.Level);
                              utils::log::SetCurrent(utils::log::CreateLogger(
                                  cfg.Router.Logging.Application, home->LogDir(), home->ArchivedLogDir()));
                              return zv::Ok();
                            }});
  const auto cfg = holder.Get();
  utils::log::SetCurrent(
      utils::log::CreateLogger(cfg.Router.Logging.Application, home->LogDir(), home->ArchivedLogDir()));
  const auto version = RouterVersion();
  logf(ctx, Level::kInfo, "Router (zvgw) service initialization started. Version: %s Revision: %s PID: %d Home: %s",
       version.Name(), version.Revision(), static_cast<int>(::getpid()), home->ProductHomeDir());
  logf(ctx, Level::kInfo, "Zorvik Router IP: %s", cfg.Shared.Node.Ip);
  logf(ctx, Level::kDebug, "Effective configuration:\n%s",
       holder.SystemConfig() ? holder.SystemConfig()->PrintableEffectiveConfig() : config::PrintableEffectiveConfig(cfg));
}

void MustResolveSecurityKeys(const zv::Context& ctx, const config::Holder& holder) {
  const auto cfg = holder.Get();
  auto resolver = commons::securitykeys::NewResolver(
      {commons::securitykeys::WithTimeout(std::chrono::seconds(cfg.Shared.Security.BootstrapKeysReadTimeoutSecs)),
       commons::securitykeys::WithLogger(utils::log::CommonLogger()),
       commons::securitykeys::WithJoinKeyEncodingChecker([](std::string_view key) -> zv::Status {
         auto padded = accessclient::utils::joinkey::internal::hexDecodeAndPad(key, 32);
         if (!padded) return zv::Fail(padded.error());
         return zv::Ok();
       })});
  if (auto st = resolver->Resolve(ctx, holder.SystemConfig()); !st) Fatalfc(ctx, "%s", st.error().Text());
}

void EncryptIfNeeded(const zv::Context& ctx, const config::Holder& holder) {
  if (!holder.Get().Router.EncryptSystemConfig) return;
  auto encryptor = std::dynamic_pointer_cast<commons::sysconfig::ConfigFileEncryptor>(holder.SystemConfig());
  if (!encryptor) Fatalfc(ctx, "System configuration lib does not support encryption");
  if (!holder.SystemConfig()->GetMasterKey()) {
    Fatalfc(ctx, "Failed encrypting system configuration: master key could not be resolved");
  }
  logf(ctx, Level::kDebug, "Encrypting system configuration...");
  auto report = encryptor->Encrypt();
  if (!report) Fatalfc(ctx, "Could not encrypt system configuration: %v", report.error());
  if (!report->keys_result.empty()) {
    logf(ctx, Level::kInfo, "System configuration encryption report:\n%s", report->String());
  }
  auto file = holder.SystemConfig()->FileHandler();
  if (file && file->Exists()) {
    if (auto st = file->Save(ctx); !st) Fatalfc(ctx, "Could not save system configuration file: %v", st.error());
    logf(ctx, Level::kDebug, "System configuration file saved successfully");
  }
}

client::access::join::Response MustJoinAccessAndUpdateTls(const zv::Context& ctx, client::access::join::Executor& executor,
                                                          const utils::home::AppHomePtr& home,
                                                          client::httpclient::Holder& http) {
  auto joined = executor.Execute(ctx);
  if (!joined) Fatalfc(ctx, "Could not join access, err: %s", joined.error().Text());
  if (auto st = client::access::join::WriteTlsFiles(ctx, *home, joined->Tls); !st) Fatalfc(ctx, "%s", st.error().Text());
  if (auto st = http.LoadTrustedCAs(ctx, home); !st) Fatalfc(ctx, "Could not create trusted CAs, err: %s", st.error().Text());
  return *joined;
}

}  // namespace

commons::appinfo::AppVersion RouterVersion() { return utils::version::RouterVersion(); }

Application::Application(appcontext::Context ctx, zv::CancelFunc cancel, RoutingCore core)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), core_(std::move(core)) {}

void Application::Start() {
  const zv::Context& ctx = ctx_.Inner();
  if (core_.grpc_server) {
    grpcStarted_ = true;
    utils::log::DoOrPanicWithMessage("could not start application, failed to start grpc server",
                                     [&] { return core_.grpc_server->StartWithContext(ctx); });
  }
  if (core_.init_routes) {
    const bool ignore = ctx_.Config()->Get().Router.Topology.Local.IgnorePersistedServices;
    utils::log::DoOrPanicWithMessage("could not start application, failed to initialize own routes",
                                     [&] { return core_.init_routes(ctx, ignore); });
  }
  if (core_.gantry) {
    gantryStarted_ = true;
    utils::log::DoOrPanicWithMessage("could not start application, failed to start gantry",
                                     [&] { return core_.gantry->StartWithContext(ctx); });
  }
  if (core_.start_service_registry_streams) core_.start_service_registry_streams(ctx);
}

void Application::Wait(platform::signals::StopSignals& signals) {
  const int sig = signals.Wait();
  logf(ctx_.Inner(), Level::kInfo, "Received OS signal: %v", platform::signals::StopSignals::Name(sig));
}

void Application::Stop() {
  logf(ctx_.Inner(), Level::kTrace, "Stopping application");
  cancel_();
  const auto cfg = ctx_.Config()->Get();
  const auto grace = std::chrono::duration_cast<zv::Context::Clock::duration>(
      cfg.Router.Lifecycle.Shutdown.EntrypointsGraceTimeout + cfg.Router.Lifecycle.Shutdown.InternalJobsGraceTimeout);
  const zv::Context wait_ctx = StartTrace(zv::Context::Background(), "Listener Shutdown Grace");
  logf(wait_ctx, Level::kDebug, "Waiting for application listeners graceful shutdown (timeout: %v)",
       zv::format::Duration(grace));
  const auto deadline = zv::Context::Clock::now() + grace;
  // An entry point a failed start never reached has nothing to wait for.
  if (grpcStarted_ && !core_.grpc_server->WaitDoneUntil(deadline)) {
    logf(wait_ctx, Level::kError, "Timed out while waiting for grpc server to gracefully shutdown");
  } else if (gantryStarted_ && !core_.gantry->WaitDoneUntil(deadline)) {
    logf(wait_ctx, Level::kError, "Timed out while waiting for routing server to gracefully shutdown");
  }
  logf(ctx_.Inner(), Level::kInfo, "Zorvik Router stopped");
}

std::unique_ptr<Application> Bootstrap(const zv::Context& ctx, const RoutingCoreFactory& factory) {
  auto home = utils::home::Create(ctx);
  auto holder = config::NewHolder(ctx, home->SystemConfigFile());
  InitApplicationLogger(ctx, home, *holder);
  if (holder->SystemConfig()) {
    MustResolveSecurityKeys(ctx, *holder);
    EncryptIfNeeded(ctx, *holder);
  }
  const auto cfg = holder->Get();
  config::UpdateEnvironmentProxyKeys(ctx, cfg.Router.Proxy.HttpUrl, cfg.Router.Proxy.HttpsUrl,
                                     cfg.Router.Proxy.IgnoredHosts);
  auto service_id = utils::nodeinfo::GetOrGenerateServiceId(ctx, home->ServiceIdFile());
  if (!service_id) utils::log::DoOrPanicWithMessage("", [&] { return zv::Fail(service_id.error()); });
  auto node_info = utils::nodeinfo::NewHolder(*service_id, cfg.Shared.Node.Id);
  logf(ctx, Level::kInfo, "Zorvik Router Service ID: %s", node_info->GetServiceId().GetFormatName());
  logf(ctx, Level::kInfo, "Zorvik Router Node ID: %s", node_info->NodeId());
  auto http = client::httpclient::MustCreateNewHolder(ctx, node_info, home);
  auto system_config = holder->SystemConfig();
  auto executor = client::access::join::NewExecutor(
      cfg, [system_config] { return system_config->GetJoinKey(); }, node_info, http);
  const auto joined = MustJoinAccessAndUpdateTls(ctx, *executor, home, *http);
  auto access = client::access::NewClient(holder->Get(), joined, executor, http);
  const bool tls = access->TlsEnabled();
  logf(ctx, Level::kDebug, "TLS %s for external communication, minimal version: %s", tls ? "enabled" : "disabled",
       access->GetTlsMinimalVersion());
  logf(ctx, Level::kDebug, "Advertised external URL: %s://%s", tls ? "https" : "http",
       platform::http::JoinHostPort(cfg.Shared.Node.Ip, cfg.ResolveExternalPort()));
  auto services = services::NewHolder(holder, home);
  auto [app_ctx, cancel] = appcontext::Create(ctx, home, holder, node_info, services, http, access);
  RoutingCore core = factory ? factory(app_ctx, *services) : RoutingCore{};
  return std::make_unique<Application>(app_ctx, cancel, std::move(core));
}

void RunApplication(const zv::Context& base, const RoutingCoreFactory& factory,
                    platform::signals::StopSignals& signals) {
  const auto start = std::chrono::system_clock::now();
  const auto steady_start = std::chrono::steady_clock::now();
  // Holds every background task of the router; joined before returning.
  auto tasks = std::make_shared<zv::TaskOwner>();
  // Ended when a start-up step fails, so that what already runs stops.
  auto [root, cancel_root] = zv::WithCancel(zv::WithTaskOwner(base, tasks));
  zv::Context ctx = StartTrace(root, "Main").WithValue(kApplicationStartTimeKey, start);
  std::unique_ptr<Application> app;
  commons::utils::panicutil::StartOrStop([&] { (app = Bootstrap(ctx, factory))->Start(); }, cancel_root,
                                         [&] {
                                           if (app) app->Stop();
                                           app.reset();
                                         },
                                         *tasks);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - steady_start).count();
  logf(ctx, Level::kInfo, "Router (zvgw) service initialization completed in %.3f seconds. Listening on port: %v",
       secs, app->Context().Config()->Get().Router.Entrypoints.ExternalPort);
  app->Wait(signals);
  logf(ctx, Level::kInfo, "Shutting down");
  app->Stop();
  app.reset();
  tasks->Join();
}

int Main(int argc, char** argv, const RoutingCoreFactory& factory) {
  int status = 0;
  const auto parsed = commons::utils::cmdline::ParseVersionFlag(argc, argv, "router", "Show router version and exit", status);
  if (!parsed) return status;
  const bool version = *parsed;
  if (version) {
    const std::string line = RouterVersion().InfoString() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  auto signals = TakeProcessSignals();
  if (!signals) {
    std::fputs(("could not subscribe to signals: " + signals.error().Text() + "\n").c_str(), stderr);
    return 1;
  }
  return commons::utils::panicutil::ExitStatusOf(
      [&] { RunApplication(zv::Context::Background(), factory, **signals); });
}

}  // namespace zv::router::application
