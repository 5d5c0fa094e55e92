#include "router/server/gantry/haendler.h"

#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include "commons/sawmill/sawmill.h"
#include "platform/format/format.h"
#include "platform/gantry/server.h"
#include "router/service/registry/model/localservice.h"
#include "router/utils/log/log.h"

namespace zv::router::server::gantry {
namespace {

namespace pg = ::zv::platform::gantry;
namespace sr = ::zv::api::access::serviceregistry;
using application::appcontext::HealthInfo;
using utils::log::Level;
using utils::log::logf;

constexpr auto kFirstConfigTimeout = std::chrono::seconds(60);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

enum class State { kNotStarted, kStarting, kStarted, kStopping, kStopped };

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

std::string LocalTime() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf);
  if (s.size() > 5) s.insert(s.size() - 2, ":");  // +0100 -> +01:00
  return s;
}

// The request log: one JSON object per request on the router's rotating
// writer; the engine keeps no handle on the file.
class RequestLog {
 public:
  RequestLog(const config::model::RequestLoggingAttributes& attrs, const std::string& log_dir,
             const std::string& archive_dir) {
    writer_->Filename = !attrs.FilePath.empty() && attrs.FilePath.front() == '/' ? attrs.FilePath
                                                                                 : log_dir + "/" + attrs.FilePath;
    writer_->BackupDir = archive_dir;
    writer_->Compress = attrs.Rotation.Compress;
    writer_->MaxSize = attrs.Rotation.MaxSizeMb;
    writer_->MaxAge = attrs.Rotation.MaxAgeDays;
    writer_->MaxBackups = attrs.Rotation.MaxFiles;
  }
  void Write(const nlohmann::ordered_json& record) {
    nlohmann::ordered_json line = record;
    line["level"] = "info";
    line["msg"] = "";
    line["time"] = LocalTime();
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    (void)writer_->Write(text);
  }

 private:
  std::shared_ptr<commons::sawmill::Logger> writer_ = std::make_shared<commons::sawmill::Logger>();
};

class haendler : public Haendler, public std::enable_shared_from_this<haendler> {
 public:
  haendler(application::appcontext::Context app, std::shared_ptr<application::rest::Handler> rest)
      : appCtx_(std::move(app)), restHandler_(std::move(rest)) {}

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
    auto self = shared_from_this();
    std::thread([self, ctx] {
      ctx.Wait();
      self->waitForServicesShutdown();
      self->Stop(ctx);
      logf(ctx, Level::kDebug, "Router server stopped");
    }).detach();
    {
      std::lock_guard lock(stateMu_);
      if (state_ != State::kNotStarted) return zv::Fail(zv::Error("server was already started"));
      state_ = State::kStarting;
    }
    auto st = startFunction(ctx);
    std::lock_guard lock(stateMu_);
    state_ = st ? State::kStarted : State::kNotStarted;
    return st;
  }

  void Stop(const zv::Context& ctx) override {
    logf(ctx, Level::kTrace, "Stopping Gantry embedded server");
    bool run = false;
    {
      std::lock_guard lock(stateMu_);
      if (state_ == State::kStarted) {
        state_ = State::kStopping;
        run = true;
      } else {
        logf(ctx, Level::kDebug, "Server is not running, nothing to stop");
      }
    }
    if (run) {
      std::shared_ptr<pg::Server> svr;
      {
        std::lock_guard lock(svrMu_);
        svr = std::move(svr_);
      }
      if (svr) svr->Stop();
      std::lock_guard lock(stateMu_);
      state_ = State::kStopped;
    }
    done_.CloseDoneChannel();
  }

  void WaitDone() override { done_.Done().Wait(); }
  bool WaitDoneUntil(zv::Context::Clock::time_point deadline) override { return done_.Done().WaitUntil(deadline); }

  uint16_t Port(std::string_view entry_point) const override {
    std::lock_guard lock(svrMu_);
    return svr_ ? svr_->Port(entry_point) : 0;
  }

  HealthInfo checkHealth(const zv::Context& ctx) override {
    {
      std::lock_guard lock(stateMu_);
      if (state_ != State::kStarted) return {sr::UNHEALTHY, "Routing mechanism is not running"};
    }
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
    {
      std::lock_guard lock(svrMu_);
      svr_ = svr;
    }
    logf(ctx, Level::kDebug, "Starting router server");
    if (auto st = svr->Start(); !st) return st;
    if (appCtx_.Config()->Get().Shared.NewRelic.Enabled) {
      // No APM agent is linked into this build: the engine runs without it.
      logf(ctx, Level::kError, "Could not initialize new relic agent - err [%s]",
           "the APM agent is not available in this build");
    }
    return wait(ctx);
  }

  void mustOverrideGantryAccessLogger(const zv::Context& ctx, pg::Server& svr) {
    logf(ctx, Level::kDebug, "Attempting to override access log middleware");
    auto log = std::make_shared<RequestLog>(requestLog_, appCtx_.Home()->LogDir(), appCtx_.Home()->ArchivedLogDir());
    svr.SetAccessLogHook([log](const nlohmann::ordered_json& record) { log->Write(record); });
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
    logf(ctx, Level::kTrace, "Checking health of Gantry entrypoint '%s', calling: HEAD %s", name, url);
    std::optional<zv::Error> err;
    if (!appCtx_.HttpClientHolder()) {
      err = zv::Error(zv::format::Sprintf("failed building request for url: %s; error: %v", url, "no HTTP client"));
    } else {
      auto [c, cancel] = zv::WithTimeout(ctx, kProbeTimeout);
      platform::http::ClientRequest req;
      req.method = "HEAD";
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

  application::appcontext::Context appCtx_;
  std::shared_ptr<application::rest::Handler> restHandler_;
  mutable std::mutex configMu_;
  std::shared_ptr<const GlobalConfig> gantryConfig_;
  config::model::RequestLoggingAttributes requestLog_;
  mutable std::mutex loggerMu_;
  std::shared_ptr<utils::log::RouterLogger> gantryLogger_;
  mutable std::mutex svrMu_;
  std::shared_ptr<pg::Server> svr_;
  std::mutex stateMu_;
  State state_ = State::kNotStarted;
  service::registry::model::DoneChannelHolder done_;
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

zv::Result<std::string> localHealthCheckUrl(const std::string& address) {
  // An address without host ("":8046) listens everywhere; probe it locally.
  if (address.empty() || address.find_first_of(" /?#@") != std::string::npos) {
    return zv::Fail(zv::Errorf("parse %q: invalid entrypoint address",
                                       zv::format::Sprintf("http://%s/router/api/v1/system/ping", address)));
  }
  const std::string host = address.front() == ':' ? "localhost" + address : address;
  return zv::format::Sprintf("http://%s/router/api/v1/system/ping", host);
}

std::string externalHealthCheckUrl(const config::model::Config& config, bool external_tls) {
  return zv::format::Sprintf("%s://%s:%d/router/api/v1/system/ping",
                             config.ResolveAdvertisedTlsEnabled(external_tls) ? "https" : "http", config.Shared.Node.Ip,
                             config.ResolveExternalPort());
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

std::shared_ptr<Haendler> NewHaendler(const application::appcontext::Context& app_ctx,
                                      std::shared_ptr<application::rest::Handler> rest_handler) {
  auto h = std::make_shared<haendler>(app_ctx, std::move(rest_handler));
  h->Init();
  return h;
}

}  // namespace zv::router::server::gantry
