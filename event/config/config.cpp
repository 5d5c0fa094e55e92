#include "event/config/config.h"

#include "commons/utils/netutil/netutil.h"
#include "event/utils/log/log.h"
#include "platform/format/format.h"

namespace zv::event::config {
namespace {

namespace sysconfig = commons::sysconfig;
using sysconfig::Fields;
using sysconfig::Value;

Fields<RotationPolicyConfig> RotationFields() {
  return Fields<RotationPolicyConfig>()
      .Add("compress", &RotationPolicyConfig::Compress)
      .Add("maxSizeMb", &RotationPolicyConfig::MaxSizeMb)
      .Add("maxAgeDays", &RotationPolicyConfig::MaxAgeDays)
      .Add("maxFiles", &RotationPolicyConfig::MaxFiles);
}

Fields<FileLoggingAttributesConfig> FileLogFields() {
  return Fields<FileLoggingAttributesConfig>()
      .Add("console", &FileLoggingAttributesConfig::Console)
      .Add("filePath", &FileLoggingAttributesConfig::FilePath)
      .Add("rotation", &FileLoggingAttributesConfig::Rotation, RotationFields());
}

Fields<Config> ConfigFields() {
  using L = LoggingAttributesConfig;
  auto application = Fields<L>()
                         .Add("console", &L::Console)
                         .Add("filePath", &L::FilePath)
                         .Add("level", &L::Level)
                         .Add("format", &L::Format)
                         .Add("caller", &L::Caller)
                         .Add("rotation", &L::Rotation, RotationFields())
                         .Add("packages", &L::Packages,
                              Fields<ConfigLoggingPackage>().Add("level", &ConfigLoggingPackage::Level));
  auto logging = Fields<LoggingConfig>()
                     .Add("application", &LoggingConfig::Application, std::move(application))
                     .Add("metrics", &LoggingConfig::Metrics, FileLogFields())
                     .Add("request", &LoggingConfig::Request, FileLogFields());
  auto interval = Fields<IntervalConfig>().Add("interval", &IntervalConfig::Interval);
  using W = WebhookConfig;
  auto event =
      Fields<EventConfig>()
          .Add("port", &EventConfig::Port)
          .Add("grpcPort", &EventConfig::GrpcPort)
          .Add("server", &EventConfig::Server,
               Fields<ServerConfig>()
                   .Add("maxWorkerThreads", &ServerConfig::MaxWorkerThreads)
                   .Add("bodyIdleTimeoutSecs", &ServerConfig::BodyIdleTimeoutSecs)
                   .Add("maxSpoolBytes", &ServerConfig::MaxSpoolBytes))
          .Add("profiling", &EventConfig::Profiling, Fields<ProfilingConfig>().Add("enabled", &ProfilingConfig::Enabled))
          .Add("logging", &EventConfig::Logging, std::move(logging))
          .Add("metrics", &EventConfig::Metrics,
               Fields<MetricsConfig>()
                   .Add("enabled", &MetricsConfig::Enabled)
                   .Add("exclude", &MetricsConfig::Exclude)
                   .Add("interval", &MetricsConfig::Interval))
          .Add("tokenCache", &EventConfig::TokenCache,
               Fields<TokenCacheConfig>().Add("timeout", &TokenCacheConfig::Timeout))
          .Add("accessClient", &EventConfig::AccessClient,
               Fields<AccessClientConfig>().Add("joinTimeout", &AccessClientConfig::JoinTimeout))
          .Add("webhooks", &EventConfig::Webhooks,
               Fields<W>()
                   .Add("timeout", &W::Timeout)
                   .Add("maxIdleConnections", &W::MaxIdleConnections)
                   .Add("maxIdleConnectionsPerHost", &W::MaxIdleConnectionsPerHost)
                   .Add("tlsInsecure", &W::TlsInsecure)
                   .Add("retryCount", &W::RetryCount)
                   .Add("retryWait", &W::RetryWait))
          .Add("proxyCache", &EventConfig::ProxyCache, interval)
          .Add("baseUrlCache", &EventConfig::BaseUrlCache, interval)
          .Add("domainCache", &EventConfig::DomainCache, interval)
          .Add("depotrixClient", &EventConfig::DepotrixClient,
               Fields<DepotrixClientConfig>().Add("request", &DepotrixClientConfig::Request,
                                                  Fields<RequestConfig>().Add("timeout", &RequestConfig::Timeout)))
          .Add("supportBundle", &EventConfig::SupportBundle,
               Fields<SupportBundleConfig>().Add("aggregationTimeout", &SupportBundleConfig::AggregationTimeout))
          .Add("rateLimit", &EventConfig::RateLimit,
               Fields<RateLimitConfig>()
                   .Add("frequency", &RateLimitConfig::Frequency)
                   .Add("burstSize", &RateLimitConfig::BurstSize)
                   .Add("maxConcurrentHandlers", &RateLimitConfig::MaxConcurrentHandlers)
                   .Add("maxKeysPerEvent", &RateLimitConfig::MaxKeysPerEvent));
  using N = SharedNewRelicConfig;
  auto shared = Fields<SharedConfig>()
                    .Add("node", &SharedConfig::Node,
                         Fields<SharedNodeConfig>().Add("ip", &SharedNodeConfig::Ip).Add("id", &SharedNodeConfig::Id))
                    .Add("security", &SharedConfig::Security,
                         Fields<SharedSecurityConfig>().Add("bootstrapKeysReadTimeoutSecs",
                                                            &SharedSecurityConfig::BootstrapKeysReadTimeoutSecs))
                    .Add("newrelic", &SharedConfig::NewRelic,
                         Fields<N>()
                             .Add("licenseKey", &N::LicenseKey)
                             .Add("appName", &N::AppName)
                             .Add("enabled", &N::Enabled)
                             .Add("enableDebugLog", &N::EnableDebugLog)
                             .Add("distributedTracerEnabled", &N::DistributedTracerEnabled));
  auto router = Fields<RouterConfig>().Add(
      "entrypoints", &RouterConfig::EntryPoints, Fields<RouterEntryPoints>().Add("internalPort", &RouterEntryPoints::InternalPort));
  return Fields<Config>()
      .Add("shared", &Config::Shared, std::move(shared))
      .Add("event", &Config::Event, std::move(event))
      .Add("router", &Config::Router, std::move(router));
}

Result<Config> Unmarshal(const sysconfig::Holder& holder) {
  static const Fields<Config> fields = ConfigFields();
  Config c;
  if (auto st = holder.Unmarshal(sysconfig::Bind(c, fields)); !st) return Fail(st.error());
  return c;
}

const std::vector<std::string>& WatchedKeys() {
  static const std::vector<std::string> keys = {"event.logging.application.level",
                                                "event.logging.application.packages.*"};
  return keys;
}

// What the holder shares with the system configuration's listener.
struct State {
  std::shared_ptr<const Config> Load() const {
    std::lock_guard<std::mutex> g(mu);
    return config;
  }
  std::vector<UpdateListener> Listeners() const {
    std::lock_guard<std::mutex> g(mu);
    return listeners;
  }

  mutable std::mutex mu;
  std::shared_ptr<const Config> config = std::make_shared<const Config>();  // guarded by mu
  std::vector<UpdateListener> listeners;                                   // guarded by mu
  // Set once the load returned; the listener runs only on the holder's
  // watcher, which the holder joins before it goes.
  std::atomic<const sysconfig::Holder*> system{nullptr};
  zv::Context ctx = zv::Context::Background();
  std::shared_ptr<commons::log::Logger> console;
};

Status OnReload(State& state) {
  const sysconfig::Holder* system = state.system.load();
  if (system == nullptr) return Ok();
  auto next = Unmarshal(*system);
  if (!next) return Fail(next.error());
  {
    std::lock_guard<std::mutex> g(state.mu);
    state.config = std::make_shared<const Config>(*next);
  }
  const auto listeners = state.Listeners();
  if (listeners.empty()) return Ok();
  auto& log = *state.console;
  log.Infofc(state.ctx, "Configuration update detected");
  for (const auto& l : listeners) {
    log.Debugfc(state.ctx, "Running config update listener '%s'", l.Name);
    if (auto st = l.OnUpdate(state.ctx, *next); !st) {
      log.Errorfc(state.ctx, "Failed running config update listener '%s': %v", l.Name, st.error());
    } else {
      log.Debugfc(state.ctx, "Successfully ran config update listener '%s'", l.Name);
    }
  }
  return Ok();
}

class holder final : public Holder {
 public:
  holder(std::shared_ptr<State> state, std::shared_ptr<sysconfig::Holder> system)
      : state_(std::move(state)), system_(std::move(system)) {}

  void AddUpdateListener(UpdateListener listener) override {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->listeners.push_back(std::move(listener));
  }
  Config Get() const override { return *state_->Load(); }
  std::shared_ptr<const Config> Current() const override { return state_->Load(); }
  std::shared_ptr<sysconfig::Holder> SystemConfig() const override { return system_; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<sysconfig::Holder> system_;
};

commons::log::FileConfig FileConfigOf(const FileLoggingAttributesConfig& c, bool console) {
  commons::log::FileConfig f;
  f.Compress = c.Rotation.Compress;
  f.Console = console;
  f.FileName = c.FilePath;
  f.MaxAgeDays = c.Rotation.MaxAgeDays;
  f.MaxFiles = c.Rotation.MaxFiles;
  f.MaxSizeMb = c.Rotation.MaxSizeMb;
  return f;
}

std::map<std::string, commons::log::LoggerLevel, std::less<>> PackageLevels(const LoggingConfig& logging) {
  std::map<std::string, commons::log::LoggerLevel, std::less<>> out;
  for (const auto& [name, pkg] : logging.Application.Packages) out.emplace(name, pkg.Level);
  return out;
}

}  // namespace

std::map<std::string, Value> DefaultValues(const std::string& node_ip) {
  using namespace std::chrono_literals;
  auto d = [](std::chrono::nanoseconds v) { return Value(zv::format::Duration(v)); };
  return {
      {"shared.node.ip", Value(node_ip)},
      {"shared.node.id", Value(std::string())},
      {"shared.security.bootstrapKeysReadTimeoutSecs", Value(std::int64_t{120})},
      {"shared.newrelic.enabled", Value(false)},
      {"shared.newrelic.enableDebugLog", Value(false)},
      {"shared.newrelic.licenseKey", Value(std::string())},
      {"shared.newrelic.appName", Value(std::string())},
      {"shared.newrelic.distributedTracerEnabled", Value(true)},
      {"router.entrypoints.internalPort", Value(std::int64_t{8046})},
      {"event.accessClient.joinTimeout", Value(std::string("3m"))},
      {"event.port", Value(std::int64_t{8061})},
      {"event.server.maxWorkerThreads", Value(std::int64_t{512})},
      {"event.server.bodyIdleTimeoutSecs", Value(std::int64_t{300})},
      {"event.grpcPort", Value(std::int64_t{8062})},
      {"event.tokenCache.timeout", Value(std::string("1m"))},
      {"event.proxyCache.interval", Value(std::string("5m"))},
      {"event.baseUrlCache.interval", Value(std::string("5m"))},
      {"event.domainCache.interval", Value(std::string("5m"))},
      {"event.webhooks.timeout", Value(std::string("30s"))},
      {"event.webhooks.maxIdleConnections", Value(std::int64_t{100})},
      {"event.webhooks.maxIdleConnectionsPerHost", Value(std::int64_t{100})},
      {"event.webhooks.tlsInsecure", Value(false)},
      {"event.webhooks.retryCount", Value(std::int64_t{5})},
      {"event.webhooks.retryWait", Value(std::string("10s"))},
      {"event.rateLimit.frequency", Value(1000.0)},
      {"event.rateLimit.burstSize", Value(std::int64_t{10000})},
      {"event.rateLimit.maxConcurrentHandlers", Value(std::int64_t{50000})},
      {"event.rateLimit.maxKeysPerEvent", Value(std::int64_t{10000})},
      {"event.profiling.enabled", Value(false)},
      {"event.metrics.enabled", Value(false)},
      {"event.metrics.exclude", Value(std::string())},
      {"event.metrics.interval", d(10s)},
      {"event.logging.application.filePath", Value(std::string("event-service.log"))},
      {"event.logging.application.format", Value(std::string("zvtext"))},
      {"event.logging.application.level", Value(std::string("info"))},
      {"event.logging.application.rotation.compress", Value(true)},
      {"event.logging.application.rotation.maxSizeMb", Value(std::int64_t{25})},
      {"event.logging.application.rotation.maxFiles", Value(std::int64_t{10})},
      {"event.logging.application.rotation.maxAgeDays", Value(std::int64_t{365})},
      {"event.logging.application.caller", Value(false)},
      {"event.logging.application.console", Value(true)},
      {"event.logging.request.filePath", Value(std::string("event-request.log"))},
      {"event.logging.request.rotation.compress", Value(true)},
      {"event.logging.request.rotation.maxSizeMb", Value(std::int64_t{25})},
      {"event.logging.request.rotation.maxFiles", Value(std::int64_t{10})},
      {"event.logging.request.rotation.maxAgeDays", Value(std::int64_t{365})},
      {"event.logging.request.console", Value(false)},
      {"event.logging.metrics.filePath", Value(std::string("event-metrics.log"))},
      {"event.logging.metrics.console", Value(false)},
      {"event.logging.metrics.rotation.compress", Value(true)},
      {"event.logging.metrics.rotation.maxSizeMb", Value(std::int64_t{25})},
      {"event.logging.metrics.rotation.maxFiles", Value(std::int64_t{10})},
      {"event.logging.metrics.rotation.maxAgeDays", Value(std::int64_t{365})},
      {"event.depotrixClient.request.timeout", Value(std::string("5s"))},
      {"event.supportBundle.aggregationTimeout", Value(std::string("1h"))},
  };
}

Result<std::shared_ptr<Holder>> LoadHolder(const zv::Context& ctx, const std::string& path,
                                           std::shared_ptr<commons::log::Logger> console,
                                           std::chrono::nanoseconds poll) {
  std::string ip;
  if (auto detected = commons::utils::netutil::DetectLocalIpAddressUsingExternalIP(ctx, console)) {
    ip = *detected;
  } else {
    console->Warningfc(ctx, "Could not resolve local address: %v", detected.error());
  }
  auto state = std::make_shared<State>();
  state->ctx = ctx;
  state->console = console;
  auto system = sysconfig::Load(
      path, {sysconfig::WithDefaultValues(DefaultValues(ip)), sysconfig::WithLogger(console),
             sysconfig::WithUpdateListeners({[state]() { return OnReload(*state); }}),
             sysconfig::WithFileWatcher(sysconfig::FileWatchConfig{ctx, WatchedKeys(), poll})});
  if (!system) return Fail(system.error());
  auto first = Unmarshal(**system);
  if (!first) return Fail(first.error());
  {
    std::lock_guard<std::mutex> g(state->mu);
    state->config = std::make_shared<const Config>(*first);
  }
  state->system.store(system->get());
  return std::shared_ptr<Holder>(std::make_shared<holder>(state, std::move(*system)));
}

std::shared_ptr<Holder> NewHolder(const zv::Context& ctx, const std::string& path,
                                  std::shared_ptr<commons::log::Logger> fatal) {
  auto h = LoadHolder(ctx, path, fatal);
  if (!h) fatal->Fatalfc(ctx, "Could not initialize configuration: %v", h.error());
  return std::move(*h);
}

commons::log::LoggerConfig LoggerConfigFor(const LoggingConfig& logging, const utils::home::AppHome& home) {
  commons::log::LoggerConfig c;
  c.ApplicationLevel = logging.Application.Level;
  c.ApplicationLog = FileConfigOf(
      {logging.Application.Console, logging.Application.FilePath, logging.Application.Rotation},
      logging.Application.Console);
  c.ArchivedLogFolder = home.ArchivedLogDir();
  c.LogFolder = home.LogDir();
  c.MetricsLog = FileConfigOf(logging.Metrics, logging.Metrics.Console);
  c.PackageLevels = PackageLevels(logging);
  c.RequestLog = FileConfigOf(logging.Request, false);  // never on the console
  c.ServiceName = "zvev";
  c.ServiceNameColor = "36;1m";
  c.TrafficLog.FileName = "event-traffic.log";
  c.TrafficLog.MaxSizeMb = 1;
  c.TrafficLog.MaxFiles = 1;
  c.TrafficLog.MaxAgeDays = 1;
  return c;
}

std::shared_ptr<commons::log::LoggerFactory> NewLoggerFactory(Holder& holder, const utils::home::AppHome& home,
                                                              std::shared_ptr<commons::log::Logger> console,
                                                              commons::log::LoggerFactoryOptions options) {
  const Config cfg = holder.Get();
  auto factory = commons::log::InitLoggerFactory(LoggerConfigFor(cfg.Event.Logging, home), utils::log::ExtractTraceId,
                                                 std::move(options));
  std::weak_ptr<commons::log::LoggerFactory> weak = factory;
  holder.AddUpdateListener({"Configure Application Logger", [weak, console](const zv::Context& ctx, const Config& c) {
                              const auto& app = c.Event.Logging.Application;
                              std::string packages;
                              for (const auto& [name, pkg] : app.Packages) {
                                packages += (packages.empty() ? "" : " ") + name + ":" + pkg.Level;
                              }
                              console->Debugfc(ctx, "Setting logger with parameters: {Level:%s Packages:map[%s]}",
                                               app.Level, packages);
                              if (auto f = weak.lock()) f->SetLevels(app.Level, PackageLevels(c.Event.Logging));
                              return Ok();
                            }});
  return factory;
}

}  // namespace zv::event::config
