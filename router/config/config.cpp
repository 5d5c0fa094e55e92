#include "router/config/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "commons/utils/netutil/netutil.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"
#include "router/utils/log/log.h"
#include "router/utils/slices/slices.h"

namespace zv::router::config {
namespace {

using utils::log::Level;
using utils::log::logf;

using platform::strings::ToLowerAscii;
using platform::strings::TrimSpace;

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string JoinList(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out;
}


zv::Error ConvertError(std::string_view key, std::string_view value, std::string_view type) {
  return zv::Errorf("cannot convert value %q of key '%s' to %s", value, key, type);
}


struct KeyDef {
  std::string key;
  std::string default_value;  // "" for an empty default
  bool has_default;
  std::function<zv::Status(Config&, std::string_view key, const std::string& value)> set;
};

template <class F>
auto StrField(F f) {
  return [f](Config& c, std::string_view, const std::string& v) -> zv::Status {
    f(c) = v;
    return zv::Ok();
  };
}
template <class F>
auto IntField(F f) {
  return [f](Config& c, std::string_view key, const std::string& v) -> zv::Status {
    const std::string_view t = TrimSpace(v);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return zv::Fail(ConvertError(key, v, "int"));
    f(c) = n;
    return zv::Ok();
  };
}
template <class F>
auto BoolField(F f) {
  return [f](Config& c, std::string_view key, const std::string& v) -> zv::Status {
    const std::string t = ToLowerAscii(TrimSpace(v));
    if (t == "true" || t == "1" || t == "t") {
      f(c) = true;
    } else if (t == "false" || t == "0" || t == "f") {
      f(c) = false;
    } else {
      return zv::Fail(ConvertError(key, v, "bool"));
    }
    return zv::Ok();
  };
}
template <class F>
auto DurationField(F f) {
  return [f](Config& c, std::string_view key, const std::string& v) -> zv::Status {
    auto d = zv::format::ParseDuration(TrimSpace(v));
    if (!d) return zv::Fail(ConvertError(key, v, "duration"));
    f(c) = *d;
    return zv::Ok();
  };
}
template <class F>
auto ListField(F f) {
  return [f](Config& c, std::string_view, const std::string& v) -> zv::Status {
    f(c) = SplitList(v);
    return zv::Ok();
  };
}

#define ZV_FIELD(expr) [](Config& c) -> auto& { return c.expr; }

std::vector<KeyDef> LoggingKeys(const std::string& name, bool request) {
  std::vector<KeyDef> out;
  const std::string p = "router.logging." + name + ".";
  auto attrs = [name](Config& c) -> utils::configmodel::LoggingAttributes& {
    return name == "application" ? c.Router.Logging.Application : c.Router.Logging.Gantry;
  };
  if (request) {
    out.push_back({p + "filePath", "router-request.log", true, StrField(ZV_FIELD(Router.Logging.Request.FilePath))});
    out.push_back({p + "rotation.compress", "true", true, BoolField(ZV_FIELD(Router.Logging.Request.Rotation.Compress))});
    out.push_back({p + "rotation.maxSizeMb", "100", true, IntField(ZV_FIELD(Router.Logging.Request.Rotation.MaxSizeMb))});
    out.push_back({p + "rotation.maxFiles", "10", true, IntField(ZV_FIELD(Router.Logging.Request.Rotation.MaxFiles))});
    out.push_back({p + "rotation.maxAgeDays", "0", true, IntField(ZV_FIELD(Router.Logging.Request.Rotation.MaxAgeDays))});
    out.push_back({p + "verbose", "false", true, BoolField(ZV_FIELD(Router.Logging.Request.Verbose))});
    return out;
  }
  out.push_back({p + "console", "true", true, BoolField([attrs](Config& c) -> bool& { return attrs(c).Console; })});
  out.push_back({p + "filePath", "router-" + std::string(name == "application" ? "service" : "gantry") + ".log", true,
                 StrField([attrs](Config& c) -> std::string& { return attrs(c).FilePath; })});
  out.push_back({p + "level", "info", true, StrField([attrs](Config& c) -> std::string& { return attrs(c).Level; })});
  out.push_back({p + "format", "zvtext", true, StrField([attrs](Config& c) -> std::string& { return attrs(c).Format; })});
  out.push_back({p + "caller", "false", true, BoolField([attrs](Config& c) -> bool& { return attrs(c).Caller; })});
  out.push_back({p + "rotation.compress", "true", true,
                 BoolField([attrs](Config& c) -> bool& { return attrs(c).Rotation.Compress; })});
  out.push_back({p + "rotation.maxSizeMb", "25", true,
                 IntField([attrs](Config& c) -> std::int64_t& { return attrs(c).Rotation.MaxSizeMb; })});
  out.push_back({p + "rotation.maxFiles", "10", true,
                 IntField([attrs](Config& c) -> std::int64_t& { return attrs(c).Rotation.MaxFiles; })});
  out.push_back({p + "rotation.maxAgeDays", "0", true,
                 IntField([attrs](Config& c) -> std::int64_t& { return attrs(c).Rotation.MaxAgeDays; })});
  return out;
}

const std::vector<KeyDef>& Keys() {
  static const std::vector<KeyDef> keys = [] {
    std::vector<KeyDef> k = {
        {"shared.zorvikUrl", "", true, StrField(ZV_FIELD(Shared.ZorvikUrl))},
        {"shared.node.ip", "", true, StrField(ZV_FIELD(Shared.Node.Ip))},
        {"shared.node.id", "", true, StrField(ZV_FIELD(Shared.Node.Id))},
        {"shared.node.port", "0", true, IntField(ZV_FIELD(Shared.Node.Port))},
        {"shared.node.tlsEnabled", "false", true, BoolField(ZV_FIELD(Shared.Node.TlsEnabled))},
        {"shared.security.bootstrapKeysReadTimeoutSecs", "120", true,
         IntField(ZV_FIELD(Shared.Security.BootstrapKeysReadTimeoutSecs))},
        {"shared.newrelic.enabled", "false", true, BoolField(ZV_FIELD(Shared.NewRelic.Enabled))},
        {"shared.newrelic.enableDebugLog", "false", true, BoolField(ZV_FIELD(Shared.NewRelic.EnableDebugLog))},
        {"shared.newrelic.licenseKey", "", true, StrField(ZV_FIELD(Shared.NewRelic.LicenseKey))},
        {"shared.newrelic.appName", "", true, StrField(ZV_FIELD(Shared.NewRelic.AppName))},
        {"shared.newrelic.distributedTracerEnabled", "true", true,
         BoolField(ZV_FIELD(Shared.NewRelic.DistributedTracerEnabled))},
        {"access.http.port", "8040", true, IntField(ZV_FIELD(Access.Http.Port))},
        {"router.encryptSystemConfig", "true", true, BoolField(ZV_FIELD(Router.EncryptSystemConfig))},
        {"router.profiling.enabled", "true", true, BoolField(ZV_FIELD(Router.Profiling.Enabled))},
        {"router.proxy.httpUrl", "", true, StrField(ZV_FIELD(Router.Proxy.HttpUrl))},
        {"router.proxy.httpsUrl", "", true, StrField(ZV_FIELD(Router.Proxy.HttpsUrl))},
        {"router.proxy.ignoredHosts", "", true, ListField(ZV_FIELD(Router.Proxy.IgnoredHosts))},
        {"router.entrypoints.internalPort", "8046", true, IntField(ZV_FIELD(Router.Entrypoints.InternalPort))},
        {"router.entrypoints.externalPort", "8082", true, IntField(ZV_FIELD(Router.Entrypoints.ExternalPort))},
        {"router.entrypoints.gantryApiPort", "8049", true, IntField(ZV_FIELD(Router.Entrypoints.GantryApiPort))},
        {"router.entrypoints.grpcPort", "8047", true, IntField(ZV_FIELD(Router.Entrypoints.GrpcPort))},
        {"router.entrypoints.clientHeaderTimeout", "60s", true,
         DurationField(ZV_FIELD(Router.Entrypoints.ClientHeaderTimeout))},
        {"router.serviceRegistry.url", "", false, StrField(ZV_FIELD(Router.ServiceRegistry.Url))},
        {"router.serviceRegistry.insecure", "false", true, BoolField(ZV_FIELD(Router.ServiceRegistry.Insecure))},
        {"router.serviceRegistry.requestTimeout", "15s", true,
         DurationField(ZV_FIELD(Router.ServiceRegistry.RequestTimeout))},
        {"router.serviceRegistry.skipJoinConnectivityTest", "false", true,
         BoolField(ZV_FIELD(Router.ServiceRegistry.SkipJoinConnectivityTest))},
        {"router.topology.local.requiredServiceTypes", "", true,
         ListField(ZV_FIELD(Router.Topology.Local.RequiredServiceTypes))},
        {"router.topology.local.healthCheck.interval", "5s", true,
         DurationField(ZV_FIELD(Router.Topology.Local.HealthCheck.Interval))},
        {"router.topology.local.healthCheck.requestTimeout", "5s", true,
         DurationField(ZV_FIELD(Router.Topology.Local.HealthCheck.RequestTimeout))},
        {"router.topology.local.healthCheck.healthyThreshold", "2", true,
         IntField(ZV_FIELD(Router.Topology.Local.HealthCheck.HealthyThreshold))},
        {"router.topology.local.healthCheck.unhealthyThreshold", "2", true,
         IntField(ZV_FIELD(Router.Topology.Local.HealthCheck.UnhealthyThreshold))},
        {"router.topology.local.ignorePersistedServices", "false", true,
         BoolField(ZV_FIELD(Router.Topology.Local.IgnorePersistedServices))},
        {"router.topology.external.refresh.interval", "3s", true,
         DurationField(ZV_FIELD(Router.Topology.External.Refresh.Interval))},
        {"router.topology.external.refresh.maxStaleHeartbeat", "30s", true,
         DurationField(ZV_FIELD(Router.Topology.External.Refresh.MaxStaleHeartbeat))},
        {"router.supportBundle.aggregationTimeout", "1h", true,
         DurationField(ZV_FIELD(Router.SupportBundle.AggregationTimeout))},
        {"router.lifecycle.shutdown.entrypointsGraceTimeout", "10s", true,
         DurationField(ZV_FIELD(Router.Lifecycle.Shutdown.EntrypointsGraceTimeout))},
        {"router.lifecycle.shutdown.internalJobsGraceTimeout", "7s", true,
         DurationField(ZV_FIELD(Router.Lifecycle.Shutdown.InternalJobsGraceTimeout))},
    };
    for (const char* name : {"application", "gantry"}) {
      auto more = LoggingKeys(name, false);
      k.insert(k.end(), more.begin(), more.end());
    }
    auto req = LoggingKeys("request", true);
    k.insert(k.end(), req.begin(), req.end());
    return k;
  }();
  return keys;
}

std::string SharedKey(std::string_view key) {
  const auto dot = key.find('.');
  if (dot == std::string_view::npos) return std::string(key);
  return "shared" + std::string(key.substr(dot));
}

}  // namespace

std::string KeyToEnvVarName(std::string_view key) {
  std::string out = "ZV_";
  for (char c : key) out += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::map<std::string, std::string, std::less<>> DefaultValues(const std::string& node_ip) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& k : Keys()) {
    if (k.has_default) out[k.key] = k.default_value;
  }
  out["shared.node.ip"] = node_ip;
  return out;
}

std::optional<std::string> ResolveServiceRegistryUrl(const zv::Context& ctx, const Lookup& lookup) {
  const std::string types = lookup("router.topology.local.requiredServiceTypes").value_or("");
  const std::string port = lookup("access.http.port").value_or("8040");
  if (utils::slices::ContainsString(SplitList(types), "zvau") && !port.empty()) {
    std::string url = "http://localhost:" + port + "/access";
    logf(ctx, Level::kDebug, "Resolved service registry url as local Access instance: %s", url);
    return url;
  }
  std::string base = lookup("shared.zorvikUrl").value_or("");
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return std::nullopt;
  std::string url = base + "/access";
  logf(ctx, Level::kDebug, "Resolved service registry url via Zorvik Platform URL: %s", url);
  return url;
}

Lookup NewResolver(Lookup source, std::map<std::string, std::string, std::less<>> defaults) {
  auto defs = std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(defaults));
  auto self = std::make_shared<Lookup>();
  auto layered = [source](std::string_view key) -> std::optional<std::string> {
    if (const char* env = std::getenv(KeyToEnvVarName(key).c_str())) return std::string(env);
    if (source) {
      if (auto v = source(key)) return v;
    }
    return std::nullopt;
  };
  std::weak_ptr<Lookup> weak = self;
  *self = [layered, defs, weak](std::string_view key) -> std::optional<std::string> {
    auto computed = [&](std::string_view k) -> std::optional<std::string> {
      if (k != "router.serviceRegistry.url") return std::nullopt;
      auto me = weak.lock();
      if (!me) return std::nullopt;
      return ResolveServiceRegistryUrl(zv::Context::Background(), *me);
    };
    const std::string shared = SharedKey(key);
    for (const std::string& k : {std::string(key), shared}) {
      if (auto v = layered(k)) return v;
      if (auto v = computed(k)) return v;
      if (k == shared) break;
    }
    if (auto it = defs->find(key); it != defs->end()) return it->second;
    if (auto it = defs->find(shared); it != defs->end()) return it->second;
    return std::nullopt;
  };
  // The holder of the chain keeps it alive; the computed value reads through it.
  return [self](std::string_view key) { return (*self)(key); };
}

zv::Result<Config> UnmarshalConfig(const Lookup& lookup) {
  Config c;
  for (const auto& k : Keys()) {
    auto v = lookup(k.key);
    if (!v) continue;
    if (auto st = k.set(c, k.key, *v); !st) return std::unexpected(st.error());
  }
  return c;
}

zv::Status Validate(const Config& config) {
  if (config.Shared.Node.Ip.empty()) {
    return zv::Fail(zv::Errorf(
        "Public IP is missing. The router was unable to detect the host IP and it was not provided explicitly. Please "
        "configure the router IP explicitly, e.g. using the environment variable: %s",
        KeyToEnvVarName("shared.node.ip")));
  }
  if (config.Shared.Node.Id.empty()) {
    return zv::Fail(zv::Errorf(
        "Node ID is missing. Please configure the node ID explicitly, e.g. using the environment variable: %s",
        KeyToEnvVarName("shared.node.id")));
  }
  if (config.Router.ServiceRegistry.Url.empty()) {
    return zv::Fail(zv::Errorf(
        "Service registry url could not be resolved. Please configure the Zorvik Platform Deployment URL explicitly, "
        "e.g. using the environment variable: %s",
        KeyToEnvVarName("shared.zorvikUrl")));
  }
  return ValidateEntrypointPorts(config);
}

zv::Status ValidateEntrypointPorts(const Config& config) {
  const auto& ep = config.Router.Entrypoints;
  const std::pair<const char*, std::int64_t> ports[] = {
      {"router.entrypoints.externalPort", ep.ExternalPort},
      {"router.entrypoints.internalPort", ep.InternalPort},
      {"router.entrypoints.gantryApiPort", ep.GantryApiPort},
      {"router.entrypoints.grpcPort", ep.GrpcPort},
  };
  for (std::size_t i = 0; i < std::size(ports); ++i) {
    const auto& [key, port] = ports[i];
    if (port < 1 || port > 65535) {
      return zv::Fail(zv::Errorf("Invalid port %d for %s (%s): a port must lie in 1-65535", port, key,
                                 KeyToEnvVarName(key)));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (ports[j].second == port) {
        return zv::Fail(zv::Errorf("%s and %s are both %d: every entry point needs a port of its own", ports[j].first,
                                   key, port));
      }
    }
  }
  return zv::Ok();
}

std::string MaskUrlCredentials(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "*****" + std::string(url.substr(start + at));
}

std::string PrintableEffectiveConfig(const Config& config) {
  std::string out;
  auto line = [&out](std::string_view key, const std::string& value) {
    out += std::string(key) + ": " + value + "\n";
  };
  line("shared.zorvikUrl", MaskUrlCredentials(config.Shared.ZorvikUrl));
  line("shared.node.ip", config.Shared.Node.Ip);
  line("shared.node.id", config.Shared.Node.Id);
  line("shared.node.port", std::to_string(config.Shared.Node.Port));
  line("shared.newrelic.licenseKey", config.Shared.NewRelic.LicenseKey.empty() ? "" : "*****");
  line("router.proxy.httpUrl", MaskUrlCredentials(config.Router.Proxy.HttpUrl));
  line("router.proxy.httpsUrl", MaskUrlCredentials(config.Router.Proxy.HttpsUrl));
  line("router.proxy.ignoredHosts", JoinList(config.Router.Proxy.IgnoredHosts));
  line("router.serviceRegistry.url", MaskUrlCredentials(config.Router.ServiceRegistry.Url));
  line("router.entrypoints.externalPort", std::to_string(config.Router.Entrypoints.ExternalPort));
  line("router.entrypoints.internalPort", std::to_string(config.Router.Entrypoints.InternalPort));
  line("router.entrypoints.grpcPort", std::to_string(config.Router.Entrypoints.GrpcPort));
  line("router.logging.application.level", config.Router.Logging.Application.Level);
  return out;
}

void UpdateEnvironmentProxyKeys(const zv::Context& ctx, const std::string& http_url, const std::string& https_url,
                                std::vector<std::string> ignored_hosts) {
  auto set = [&ctx](const char* name, const std::string& value, std::string_view key) {
    if (std::getenv(name) != nullptr) {
      logf(ctx, Level::kInfo, "%s environment value detected. will be replaced with value from config.", name);
    }
    logf(ctx, Level::kDebug, "Setting %s environment value from provided config key '%s'", name, key);
    if (::setenv(name, value.c_str(), 1) != 0) logf(ctx, Level::kError, "Failed setting %s environment value", name);
  };
  if (!http_url.empty()) set("HTTP_PROXY", http_url, "router.proxy.httpUrl");
  if (!https_url.empty()) set("HTTPS_PROXY", https_url, "router.proxy.httpsUrl");
  if (!ignored_hosts.empty()) {
    if (!utils::slices::ContainsString(ignored_hosts, "localhost")) ignored_hosts.emplace_back("localhost");
    set("NO_PROXY", JoinList(ignored_hosts), "router.proxy.ignoredHosts");
  }
}

struct Holder::State {
  State(Config initial, Lookup reload, zv::Context listener_ctx)
      : config(std::make_shared<const Config>(std::move(initial))), reload(std::move(reload)),
        listener_ctx(std::move(listener_ctx)) {}

  zv::Status OnSourceChanged();

  std::shared_ptr<const Config> config;  // read and replaced atomically
  const Lookup reload;
  const zv::Context listener_ctx;
  std::mutex mu;
  std::vector<UpdateListener> listeners;  // guarded by mu
};

Holder::Holder(Config initial, Lookup reload, zv::Context listener_ctx,
               std::shared_ptr<commons::sysconfig::Holder> system_config)
    : state_(std::make_shared<State>(std::move(initial), std::move(reload), std::move(listener_ctx))),
      system_config_(std::move(system_config)) {}

Config Holder::Get() const { return *std::atomic_load(&state_->config); }

void Holder::AddUpdateListener(UpdateListener listener) {
  std::lock_guard lock(state_->mu);
  state_->listeners.push_back(std::move(listener));
}

zv::Status Holder::OnSourceChanged() { return state_->OnSourceChanged(); }

zv::Status Holder::State::OnSourceChanged() {
  auto next = UnmarshalConfig(reload);
  if (!next) return zv::Fail(next.error());
  if (auto st = Validate(*next); !st) return st;
  std::atomic_store(&config, std::make_shared<const Config>(*next));
  std::vector<UpdateListener> snapshot;
  {
    std::lock_guard lock(mu);
    snapshot = listeners;
  }
  if (!snapshot.empty()) logf(listener_ctx, Level::kInfo, "Configuration update detected");
  for (const auto& l : snapshot) {
    logf(listener_ctx, Level::kDebug, "Running config update listener '%s'", l.Name);
    if (auto st = l.OnUpdate(listener_ctx, *next); !st) {
      logf(listener_ctx, Level::kError, "Failed running config update listener '%s': %v", l.Name, st.error());
    } else {
      logf(listener_ctx, Level::kDebug, "Successfully ran config update listener '%s'", l.Name);
    }
  }
  return zv::Ok();
}

const std::vector<std::string>& WatchedKeys() {
  static const std::vector<std::string> keys = {"router.logging.application.level", "router.logging.gantry.level",
                                                "router.logging.request.verbose"};
  return keys;
}

Lookup SystemConfigLookup(const commons::sysconfig::Holder& system_config) {
  return [&system_config](std::string_view key) -> std::optional<std::string> {
    auto v = system_config.GetString(key);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
}

zv::Result<std::shared_ptr<Holder>> LoadHolder(const zv::Context& ctx, const std::string& config_file_path,
                                               std::chrono::nanoseconds poll) {
  std::string ip;
  if (auto detected = commons::utils::netutil::DetectLocalIpAddressUsingExternalIP(ctx, utils::log::CommonLogger())) {
    ip = *detected;
  } else {
    logf(ctx, Level::kWarn, "Could not resolve local address: %v", detected.error());
  }
  std::map<std::string, commons::sysconfig::Value> defaults;
  for (const auto& [k, v] : DefaultValues(ip)) defaults.emplace(k, commons::sysconfig::Value(v));

  // The computed URL and the watch handler reach what Load and this function
  // are about to make; both are set before the watcher starts. Neither owns
  // the system configuration: the URL is asked of it, and the handler runs
  // on its watcher, so it outlives both calls.
  struct Slots {
    std::atomic<const commons::sysconfig::Holder*> system{nullptr};
    std::mutex mu;
    std::weak_ptr<Holder::State> state;  // guarded by mu
  };
  auto slots = std::make_shared<Slots>();
  auto registry_url = [slots](std::string_view key) -> std::optional<commons::sysconfig::Value> {
    if (key != "router.serviceRegistry.url") return std::nullopt;
    const commons::sysconfig::Holder* system = slots->system.load();
    if (system == nullptr) return std::nullopt;
    auto url = ResolveServiceRegistryUrl(zv::Context::Background(), SystemConfigLookup(*system));
    if (!url) return std::nullopt;
    return commons::sysconfig::Value(*url);
  };
  auto on_change = [slots]() -> zv::Status {
    std::shared_ptr<Holder::State> state;
    {
      std::lock_guard lock(slots->mu);
      state = slots->state.lock();
    }
    if (!state) return zv::Ok();
    return state->OnSourceChanged();
  };
  commons::sysconfig::FileWatchConfig watch;
  watch.context = ctx;
  watch.updatable_keys = WatchedKeys();
  watch.polling_interval = poll;

  // A change seen before the holder exists is ignored: the first read below
  // already sees the values the watcher took over.
  auto loaded = commons::sysconfig::Load(
        config_file_path, {commons::sysconfig::WithDefaultValues(std::move(defaults)),
                           commons::sysconfig::WithLogger(utils::log::CommonLogger()),
                           commons::sysconfig::WithCustomResolver({"router.serviceRegistry.url"}, registry_url),
                           commons::sysconfig::WithUpdateListeners({on_change}),
                           commons::sysconfig::WithFileWatcher(std::move(watch))});
  if (!loaded) return std::unexpected(loaded.error());
  std::shared_ptr<commons::sysconfig::Holder> system = *loaded;
  slots->system.store(system.get());
  Lookup lookup = SystemConfigLookup(*system);
  auto config = UnmarshalConfig(lookup);
  if (!config) return std::unexpected(config.error());
  if (auto st = Validate(*config); !st) return std::unexpected(st.error());
  auto holder = std::make_shared<Holder>(std::move(*config), lookup, ctx, system);
  {
    std::lock_guard lock(slots->mu);
    slots->state = holder->state_;
  }
  return holder;
}

std::shared_ptr<Holder> NewHolder(const zv::Context& ctx, const std::string& config_file_path) {
  auto holder = LoadHolder(ctx, config_file_path);
  if (!holder) utils::log::Fatalfc(ctx, "Could not initialize configuration: %v", holder.error());
  return *holder;
}

}  // namespace zv::router::config
