#include "router/server/gantry/haendler.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "commons/sawmill/sawmill.h"
#include "platform/http/url.h"
#include "platform/context/tasks.h"
#include "platform/format/format.h"
#include "platform/gantry/server.h"
#include "router/server/gantry/request_log.h"
#include "router/server/state/state.h"
#include "router/dao/model/localservice.h"
#include "router/utils/log/log.h"

namespace zv::router::server::gantry {
namespace {

namespace pg = ::zv::platform::gantry;
namespace sr = ::zv::api::access::serviceregistry;
using HealthInfo = service::health::healthmodel::Info;
using utils::log::Level;
using utils::log::logf;

constexpr auto kFirstConfigTimeout = std::chrono::seconds(60);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Gives a transaction the status of an answer the engine wrote itself.
class StatusOnlyWriter final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& Headers() override { return headers_; }
  void WriteHeader(int status) override { status_ = status; }
  void WriteHeaderNow() override {}
  zv::Status Write(std::string_view) override { return zv::Ok(); }
  zv::Status Flush() override { return zv::Ok(); }
  int StatusCode() const override { return status_; }
  bool Written() const override { return status_ != 0; }
  bool Committed() const override { return status_ != 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  zv::Result<std::unique_ptr<platform::http::HijackedConn>> Hijack() override {
    return zv::Fail(zv::Error("nothing to hijack", zv::ErrorKind::kInvalidArgument));
  }

 private:
  platform::http::Header headers_;
  int status_ = 0;
};

Level FromEngine(pg::LogLevel l) {
  switch (l) {
    case pg::LogLevel::kTrace: return Level::kTrace;
    case pg::LogLevel::kDebug: return Level::kDebug;
    case pg::LogLevel::kInfo: return Level::kInfo;
    case pg::LogLevel::kWarning: return Level::kWarn;
    case pg::LogLevel::kError: return Level::kError;
  }
  return Level::kInfo;
}

// The request log's file: the router's rotating writer; the engine keeps no
// handle on it.
std::shared_ptr<commons::sawmill::Logger> RequestLogFile(const utils::configmodel::RequestLoggingAttributes& attrs,
                                                         const std::string& log_dir, const std::string& archive_dir) {
  auto writer = std::make_shared<commons::sawmill::Logger>();
  writer->Filename =
      !attrs.FilePath.empty() && attrs.FilePath.front() == '/' ? attrs.FilePath : log_dir + "/" + attrs.FilePath;
  writer->BackupDir = archive_dir;
  writer->Compress = attrs.Rotation.Compress;
  writer->MaxSize = attrs.Rotation.MaxSizeMb;
  writer->MaxAge = attrs.Rotation.MaxAgeDays;
  writer->MaxBackups = attrs.Rotation.MaxFiles;
  return writer;
}

class haendler : public Haendler, public std::enable_shared_from_this<haendler> {
 public:
  haendler(appcontext::Context app, std::shared_ptr<rest::Handler> rest)
      : appCtx_(std::move(app)), restHandler_(std::move(rest)) {}

  // Released without a stop (the context never ended): the stop watcher is
  // told to leave. Its owner, the context's, joins it.
  ~haendler() override {
    if (cancelWatcher_) cancelWatcher_();
  }

  void Init() {
    const zv::Context& ctx = appCtx_.Inner();
    initLogger();
    std::weak_ptr<haendler> weak = weak_from_this();
    appCtx_.Config()->AddUpdateListener({"Configure Gantry Logger", [weak](const zv::Context& c, config::Config cfg) {
                                           logf(c, Level::kDebug, "Setting gantry logger with parameters: %+v",
                                                cfg.Router.Logging.Gantry.Level);
                                           if (auto self = weak.lock()) self->initLogger();
                                           return zv::Ok();
                                         }});
    auto created = CreateGlobalConfiguration(ctx, Sources());
    utils::log::DoOrPanicWithMessage("could not create gantry configuration", [&]() -> zv::Status {
      if (!created) return zv::Fail(created.error());
      return zv::Ok();
    });
    logDebugEffectiveConfiguration(ctx, *created);
    gantryConfig_ = std::make_shared<const GlobalConfig>(std::move(*created));
    const auto cfg = appCtx_.Config()->Get();
    requestLog_ = cfg.Router.Logging.Request;
    if (auto services = appCtx_.Services(); services && services->Health()) {
      services->Health()->AddHealthProvider([weak](const zv::Context& c) -> HealthInfo {
        auto self = weak.lock();
        if (!self) return {sr::UNHEALTHY, "Routing mechanism is not running"};
        return self->checkHealth(c);
      });
    }
  }

  zv::Status StartWithContext(const zv::Context& ctx) override {
    return state_->Start(ctx, [this](const zv::Context& c) {
      startStopWatcher(c);
      return startFunction(c);
    });
  }

  void Stop(const zv::Context& ctx) override {
    logf(ctx, Level::kTrace, "Stopping Gantry embedded server");
    state_->Stop(ctx, [this](const zv::Context& c) {
      std::shared_ptr<commons::newrelic::Agent> agent;
      std::shared_ptr<pg::Server> svr;
      std::shared_ptr<RequestLog> request_log;
      {
        std::lock_guard lock(svrMu_);
        stopped_ = true;  // a start still under way does not start the engine
        agent = std::move(newRelicAgent_);
        svr = std::move(svr_);
        request_log = std::move(requestLogWriter_);
      }
      if (agent) {
        newRelic_->Clear();
        if (auto st = agent->Close(); !st) {
          logf(c, Level::kWarn, "Failed shutting down newrelic middleware: %v", st.error());
        }
      }
      if (svr) svr->Stop();
      if (request_log) request_log->Stop();  // the last requests' lines reach the file
    });
    done_.CloseDoneChannel();
  }

  void WaitDone() override { done_.Done().Wait(); }
  bool WaitDoneUntil(zv::Context::Clock::time_point deadline) override { return done_.Done().WaitUntil(deadline); }

  uint16_t Port(std::string_view entry_point) const override {
    std::lock_guard lock(svrMu_);
    return svr_ ? svr_->Port(entry_point) : 0;
  }

  HealthInfo checkHealth(const zv::Context& ctx) override {
    if (!state_->IsRunning()) return {sr::UNHEALTHY, "Routing mechanism is not running"};
    auto config = Config();
    const auto cfg = appCtx_.Config()->Get();
    const bool tls = appCtx_.AccessClient() && appCtx_.AccessClient()->TlsEnabled();
    checkIsRunningError errs;
    std::map<std::string, std::string> addresses;
    for (const auto& [name, ep] : config->entryPoints) {
      addresses[name] = ep.address;
      const std::string key = zv::format::Sprintf("%s (%s)", name, ep.address);
      std::optional<zv::Error> err;
      if (name == "external") {
        err = checkEntrypointHealth(ctx, name, externalHealthCheckUrl(cfg, tls && ep.tls.has_value()));
      } else if (auto url = localHealthCheckUrl(ep.address); !url) {
        err = url.error();
      } else {
        err = checkEntrypointHealth(ctx, name, *url);
      }
      errs.entries.emplace_back(key, std::move(err));
    }
    bool any = false;
    for (auto& e : errs.entries) any = any || e.second.has_value();
    if (!any) return {sr::HEALTHY, "OK"};
    logf(ctx, Level::kDebug, "Routing mechanism self health check finished with errors. %s", errs.Error());
    return errs.ToHealthInfo(addresses);
  }

 private:
  // Ends with `ctx` (the stop) or with this object (no stop to make); it
  // holds this object only while it stops it. A task of the context's
  // owner: the stop may drop the last reference, and the program's owner
  // must see everything this object holds go before the program ends.
  void startStopWatcher(const zv::Context& ctx) {
    if (cancelWatcher_) cancelWatcher_();
    auto [watch, cancel_watch] = zv::WithCancel(ctx);
    cancelWatcher_ = cancel_watch;
    zv::Go(ctx, [weak = weak_from_this(), ctx, watch = watch] {
      watch.Wait();
      if (!ctx.Done()) return;
      auto self = weak.lock();
      if (!self) return;
      // A start that failed started no job that could say goodbye: nothing
      // to wait for.
      if (self->state_->IsRunning()) self->waitForServicesShutdown();
      self->Stop(ctx);
      logf(ctx, Level::kDebug, "Router server stopped");
    });
  }

  GlobalConfigSources Sources() const {
    const auto& access = appCtx_.AccessClient();
    return {appCtx_.Config()->Get(), appCtx_.Home(), access && access->TlsEnabled(),
            access ? access->GetTlsMinimalVersion() : ""};
  }

  std::shared_ptr<const GlobalConfig> Config() const {
    std::lock_guard lock(configMu_);
    return gantryConfig_;
  }

  void initLogger() {
    const auto cfg = appCtx_.Config()->Get();
    auto logger = utils::log::CreateLogger(cfg.Router.Logging.Gantry, appCtx_.Home()->LogDir(),
                                           appCtx_.Home()->ArchivedLogDir());
    std::lock_guard lock(loggerMu_);
    gantryLogger_ = std::move(logger);
  }

  std::shared_ptr<utils::log::RouterLogger> GantryLogger() const {
    std::lock_guard lock(loggerMu_);
    return gantryLogger_;
  }

  zv::Status startFunction(const zv::Context& ctx) {
    auto config = Config();
    auto svr = std::make_shared<pg::Server>(*config);
    auto* api = svr->InternalRouterOf("api");
    if (!api) {
      utils::log::DoOrPanicWithMessage("", [] { return zv::Fail(zv::Error("gantry entrypoint 'api' has no internal router")); });
    }
    restHandler_->AddRoutesTo(*api);
    // The rules answer reads the engine in process; a weak handle, so that a
    // stopped engine answers "no configuration" instead of being kept alive.
    restHandler_->SetRulesSource([weak_svr = std::weak_ptr<pg::Server>(svr)]() -> std::optional<nlohmann::json> {
      auto engine = weak_svr.lock();
      if (!engine) return std::nullopt;
      auto config = engine->CurrentConfiguration();
      if (!config) return std::nullopt;
      return nlohmann::json(pg::ConfigurationToJson(*config));
    });
    std::weak_ptr<haendler> weak = weak_from_this();
    // The engine's own log goes through the router's gantry logger, which a
    // configuration change may replace at any time.
    svr->SetLogHook([weak](pg::LogLevel level, std::string_view message) {
      if (auto self = weak.lock()) {
        if (auto logger = self->GantryLogger()) logger->Write(FromEngine(level), nullptr, message, "", 0, "");
      }
    });
    mustOverrideGantryAccessLogger(ctx, *svr);
    appCtx_.Config()->AddUpdateListener(requestLogConfigUpdateListener());
    logf(ctx, Level::kDebug, "Tracing middleware was overridden successfully and will not report any data");
    auto wait = newWaitForConfigFileWatcherActivityFunc(*svr);
    // Records nothing until an agent is installed after the start.
    svr->SetRequestObserver(newRelic_->Observer());
    {
      std::lock_guard lock(svrMu_);
      if (stopped_) return zv::Fail(zv::Error("gantry was stopped while starting"));
      svr_ = svr;
    }
    logf(ctx, Level::kDebug, "Starting router server");
    if (auto st = svr->Start(); !st) return st;
    const auto nr = appCtx_.Config()->Get().Shared.NewRelic;
    if (nr.Enabled) {
      createAndInjectNewRelicAgent(ctx, nr.LicenseKey, nr.AppName, nr.EnableDebugLog, nr.DistributedTracerEnabled);
    }
    return wait(ctx);
  }

  void createAndInjectNewRelicAgent(const zv::Context& ctx, const std::string& license, const std::string& app_name,
                                    bool debug_log, bool distributed_tracing) {
    commons::newrelic::AgentConfig config;
    config.Logger = utils::log::CommonLogger();
    config.EnableDebugLog = debug_log;
    config.ServiceName = "zvgw";
    config.AppName = app_name;
    config.LicenseKey = license;
    config.DistributedTracerEnabled = distributed_tracing;
    auto agent = commons::newrelic::NewAgent(ctx, std::move(config));
    if (!agent) {
      logf(ctx, Level::kError, "Could not initialize new relic agent - err [%s]", agent.error());
      return;
    }
    bool stopped = false;
    {
      std::lock_guard lock(svrMu_);
      stopped = stopped_;
      if (!stopped) newRelicAgent_ = *agent;
    }
    if (stopped) {
      (void)(*agent)->Close();  // stopped meanwhile: nothing would close it later
      return;
    }
    auto st = mustInjectNewRelicHttpHandler(ctx, *agent, restHandler_->NewRelicEndpoints());
    if (!st) {
      utils::log::DoOrPanicWithMessage("", [&]() -> zv::Status {
        return zv::Fail(zv::Errorf("Failed injecting new relic agent to gantry http handler! error: %+v", st.error()));
      });
    }
    logf(ctx, Level::kInfo, "New relic agent successfully initiated");
  }

  // One observer serves every entry point; each is named as it takes it.
  zv::Status mustInjectNewRelicHttpHandler(const zv::Context& ctx,
                                           const std::shared_ptr<commons::newrelic::Agent>& agent,
                                           std::vector<std::string> prefixes) {
    logf(ctx, Level::kDebug, "Attempting to inject new relic agent to gantry http handler");
    logf(ctx, Level::kTrace, "Resolving Gantry http handlers");
    auto config = Config();
    auto app = agent ? agent->GetNewRelicApp() : nullptr;
    for (const auto& [name, ep] : config->entryPoints) {
      logf(ctx, Level::kTrace, "Creating new relic http handler wrapper for interface [%s]", name);
      if (!agent) {
        return zv::Fail(zv::Errorf("could not create new relic middleware for interface [%s], err [%s]", name,
                                   "cannot create middleware with nil parameters"));
      }
      logf(ctx, Level::kTrace, "Replacing the original Gantry http handler with the new relic wrapper for interface [%s]",
           name);
    }
    if (app) newRelic_->Install(app, createNewRelicMetricNameGenerator(std::move(prefixes)));
    logf(ctx, Level::kDebug,
         "New relic http handler wrappers were successfully injected and will submit transactions metric to new "
         "relic website");
    return zv::Ok();
  }

  void mustOverrideGantryAccessLogger(const zv::Context& ctx, pg::Server& svr) {
    logf(ctx, Level::kDebug, "Attempting to override access log middleware");
    auto log = std::make_shared<RequestLog>(
        RequestLogFile(requestLog_, appCtx_.Home()->LogDir(), appCtx_.Home()->ArchivedLogDir()));
    svr.SetAccessLogHook([log](std::string_view members) { log->Write(members); });
    {
      std::lock_guard lock(svrMu_);
      requestLogWriter_ = log;
    }
    logf(ctx, Level::kDebug, "Access log middleware was overridden successfully and will handle log rotation");
  }

  config::UpdateListener requestLogConfigUpdateListener() {
    std::weak_ptr<haendler> weak = weak_from_this();
    return {"Configure Request Logger", [weak](const zv::Context& c, config::Config) -> zv::Status {
              auto self = weak.lock();
              if (!self) return zv::Ok();
              auto created = CreateGlobalConfiguration(c, self->Sources());
              if (!created) return zv::Fail(created.error());
              auto next = std::make_shared<const GlobalConfig>(std::move(*created));
              {
                std::lock_guard lock(self->configMu_);
                self->gantryConfig_ = next;
              }
              if (next->accessLog) {
                logf(c, Level::kDebug, "Setting request logger with parameters: %+v", next->accessLog->format);
                std::lock_guard lock(self->svrMu_);
                if (self->svr_) self->svr_->SetAccessLogFields(next->accessLog->fields);
              }
              return zv::Ok();
            }};
  }

  std::function<zv::Status(const zv::Context&)> newWaitForConfigFileWatcherActivityFunc(pg::Server& svr) {
    auto state = std::make_shared<WaitState>();
    std::weak_ptr<haendler> weak = weak_from_this();
    svr.AddConfigListener([state, weak](const pg::Configuration& config) {
      if (auto self = weak.lock()) {
        logf(self->appCtx_.Inner(), Level::kDebug, "Gantry configuration was updated: %+v",
             pg::ConfigurationToJson(config).dump());
      }
      std::lock_guard lock(state->mu);
      state->fired = true;
      state->cv.notify_all();
    });
    return [state](const zv::Context& ctx) -> zv::Status {
      logf(ctx, Level::kDebug, "Waiting for gantry config file watcher activity with timeout: %s",
           zv::format::Duration(kFirstConfigTimeout));
      auto cb = ctx.OnDone([state] {
        std::lock_guard lock(state->mu);
        state->cv.notify_all();
      });
      std::unique_lock lock(state->mu);
      const bool ok = state->cv.wait_for(lock, kFirstConfigTimeout, [&] { return state->fired || ctx.Done(); });
      if (!ok) return zv::Fail(zv::Error("gantry config file watcher was not initialized properly"));
      return zv::Ok();
    };
  }

  struct WaitState {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };

  void waitForServicesShutdown() {
    const auto grace = appCtx_.Config()->Get().Router.Lifecycle.Shutdown.InternalJobsGraceTimeout;
    const zv::Context ctx = zv::Context::Background();
    logf(ctx, Level::kDebug, "Waiting for the Gantry embedded server dependent services to gracefully shutdown");
    auto services = appCtx_.Services();
    if (!services) return;
    const zv::Context done = services->LocalTopologyDone();
    if (!done.WaitFor(std::chrono::duration_cast<zv::Context::Clock::duration>(grace))) {
      logf(ctx, Level::kError, "Timed out while waiting for Gantry embedded server dependent services to gracefully shutdown");
    }
  }

  std::optional<zv::Error> checkEntrypointHealth(const zv::Context& ctx, const std::string& name,
                                                 const std::string& url) {
    logf(ctx, Level::kTrace, "Checking health of Gantry entrypoint '%s', calling: OPTIONS %s", name, url);
    std::optional<zv::Error> err;
    if (!appCtx_.HttpClientHolder()) {
      err = zv::Error(zv::format::Sprintf("failed building request for url: %s; error: %v", url, "no HTTP client"));
    } else {
      auto [c, cancel] = zv::WithTimeout(ctx, kProbeTimeout);
      platform::http::ClientRequest req;
      // A method the ping route does not serve: the entry point answers 405
      // without running the ping, whose own health check would probe again
      // (HEAD is served as GET).
      req.method = "OPTIONS";
      req.url = url;
      auto res = appCtx_.HttpClientHolder()->Do(c, std::move(req));
      cancel();
      if (!res) {
        err = res.error();
      } else {
        const std::string status = client::access::StatusText(res->status);
        logf(ctx, Level::kTrace, "Checking health of Gantry entrypoint '%s' returned status: %s", name, status);
        if (res->status >= 500) {
          err = zv::Error(zv::format::Sprintf("entrypoint returned a server error response: %s", status));
        }
      }
    }
    if (err) logf(ctx, Level::kTrace, "Checking health of Gantry entrypoint '%s' finished with an error: %v", name, *err);
    return err;
  }

  appcontext::Context appCtx_;
  std::shared_ptr<rest::Handler> restHandler_;
  mutable std::mutex configMu_;
  std::shared_ptr<const GlobalConfig> gantryConfig_;
  utils::configmodel::RequestLoggingAttributes requestLog_;
  std::shared_ptr<RequestLog> requestLogWriter_;  // guarded by svrMu_
  mutable std::mutex loggerMu_;
  std::shared_ptr<utils::log::RouterLogger> gantryLogger_;
  mutable std::mutex svrMu_;
  std::shared_ptr<pg::Server> svr_;
  state::ServerStatePtr state_ = state::NewServerState();
  bool stopped_ = false;  // guarded by svrMu_
  std::shared_ptr<commons::newrelic::Agent> newRelicAgent_;  // guarded by svrMu_
  std::shared_ptr<NewRelicRequests> newRelic_ = std::make_shared<NewRelicRequests>();
  dao::model::DoneChannelHolder done_;
  zv::CancelFunc cancelWatcher_;
};

}  // namespace

std::function<std::string(std::string_view, std::string_view)> createNewRelicMetricNameGenerator(
    std::vector<std::string> prefixes) {
  return [prefixes = std::move(prefixes)](std::string_view method, std::string_view path) -> std::string {
    if (path.empty()) return std::string(method) + " UNMAPPED_ENDPOINT";
    for (const auto& p : prefixes) {
      if (path.starts_with(p)) return std::string(method) + " " + p;
    }
    if (auto slash = path.find('/', 1); slash != std::string_view::npos) {
      return std::string(method) + " " + std::string(path.substr(0, slash));
    }
    return std::string(method) + " UNMAPPED_ENDPOINT";
  };
}

void NewRelicRequests::Install(std::shared_ptr<commons::newrelic::Application> app, MetricName metric_name) {
  if (!app || !metric_name) return Clear();
  target_.store(std::make_shared<const Target>(Target{std::move(app), std::move(metric_name)}));
  installed_.store(true, std::memory_order_release);
}

void NewRelicRequests::Clear() {
  installed_.store(false, std::memory_order_release);
  target_.store(nullptr);
}

pg::RequestObserver NewRelicRequests::Observer() {
  return [self = shared_from_this()](const pg::RequestStart& start) -> pg::RequestEndHook {
    if (!self->installed_.load(std::memory_order_acquire)) return nullptr;
    auto target = self->target_.load();
    if (!target) return nullptr;
    auto txn = target->app->StartTransaction(target->metric_name(start.method, start.path));
    return [txn](const pg::RequestEnd& end) {
      // 0: the client left before an answer; the transaction has no status.
      StatusOnlyWriter w;  // outlives the transaction's use of it
      if (end.status != 0) txn->SetWebResponse(w).WriteHeader(static_cast<int>(end.status));
      txn->End();
    };
  };
}

zv::Result<std::string> localHealthCheckUrl(const std::string& address) {
  // An address without host ("":8046) listens everywhere; probe it locally.
  if (address.empty() || address.find_first_of(" /?#@") != std::string::npos) {
    return zv::Fail(zv::Errorf("parse %q: invalid entrypoint address",
                                       zv::format::Sprintf("http://%s/router/api/v1/system/ping", address)));
  }
  const std::string host = address.front() == ':' ? "localhost" + address : address;
  return zv::format::Sprintf("http://%s/router/api/v1/system/ping", host);
}

std::string externalHealthCheckUrl(const utils::configmodel::Config& config, bool external_tls) {
  return zv::format::Sprintf("%s://%s/router/api/v1/system/ping",
                             config.ResolveAdvertisedTlsEnabled(external_tls) ? "https" : "http",
                             platform::http::JoinHostPort(config.Shared.Node.Ip, config.ResolveExternalPort()));
}

std::string checkIsRunningError::Error() const {
  std::string out = "Entry points have the following errors:";
  for (const auto& [key, err] : entries) out += "\n" + key + " : " + (err ? err->Text() : "None (OK)");
  return out;
}

HealthInfo checkIsRunningError::ToHealthInfo(const std::map<std::string, std::string>& addresses) const {
  std::string joined;
  for (const auto& [key, err] : entries) {
    if (!err) continue;
    const std::string name = key.substr(0, key.find(' '));
    auto it = addresses.find(name);
    if (!joined.empty()) joined += ", ";
    joined += zv::format::Sprintf("%s (%s): %s", name, it == addresses.end() ? "" : it->second, err->Text());
  }
  return {sr::UNHEALTHY, "Routing mechanism unavailable on entrypoints: " + joined};
}

std::shared_ptr<Haendler> NewHaendler(const appcontext::Context& app_ctx,
                                      std::shared_ptr<rest::Handler> rest_handler) {
  auto h = std::make_shared<haendler>(app_ctx, std::move(rest_handler));
  h->Init();
  return h;
}

}  // namespace zv::router::server::gantry
