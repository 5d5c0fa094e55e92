// The event service's configuration: the record read from system.yaml
// through the system configuration holder (environment, file, defaults and
// the "shared" fallback), the table of keys and defaults, the live reload of
// the log levels and the logging settings of the logger factory.
//
// A Holder is safe to use from any thread: Get hands out a copy of the
// current record, which a reload replaces whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/log/factory.h"
#include "commons/log/logger.h"
#include "commons/sysconfig/sysconfig.h"
#include "commons/sysconfig/value.h"
#include "event/utils/home/home.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::event::config {

using Duration = std::chrono::nanoseconds;

struct RotationPolicyConfig {
  bool Compress = false;
  std::int64_t MaxSizeMb = 0;
  std::int64_t MaxAgeDays = 0;
  std::int64_t MaxFiles = 0;
};
struct ConfigLoggingPackage {
  std::string Level;
};
struct LoggingAttributesConfig {
  bool Console = false;
  std::string FilePath;
  std::string Level;
  std::string Format;
  bool Caller = false;
  RotationPolicyConfig Rotation;
  std::map<std::string, ConfigLoggingPackage> Packages;
};
struct FileLoggingAttributesConfig {
  bool Console = false;
  std::string FilePath;
  RotationPolicyConfig Rotation;
};
using MetricsLoggingAttributesConfig = FileLoggingAttributesConfig;
using RequestLoggingAttributesConfig = FileLoggingAttributesConfig;
struct LoggingConfig {
  LoggingAttributesConfig Application;
  MetricsLoggingAttributesConfig Metrics;
  RequestLoggingAttributesConfig Request;
};
struct ProfilingConfig {
  bool Enabled = false;
};
struct MetricsConfig {
  bool Enabled = false;
  std::vector<std::string> Exclude;
  Duration Interval{};
};
struct TokenCacheConfig {
  Duration Timeout{};
};
struct AccessClientConfig {
  Duration JoinTimeout{};
};
struct WebhookConfig {
  Duration Timeout{};
  std::int64_t MaxIdleConnections = 0;
  std::int64_t MaxIdleConnectionsPerHost = 0;
  bool TlsInsecure = false;
  std::int64_t RetryCount = 0;
  Duration RetryWait{};
};
struct IntervalConfig {
  Duration Interval{};
};
struct RequestConfig {
  Duration Timeout{};
};
struct DepotrixClientConfig {
  RequestConfig Request;
};
struct SupportBundleConfig {
  Duration AggregationTimeout{};
};
struct RateLimitConfig {
  double Frequency = 0;
  std::int64_t BurstSize = 0;
  std::int64_t MaxConcurrentHandlers = 0;
  // Keys one event may name; an event naming more is refused.
  std::int64_t MaxKeysPerEvent = 0;
};
// The REST server: the bound of its handler threads, how long a request
// body may send nothing before its request ends, and the bytes spooled
// bodies may hold together (0: the server's defaults).
struct ServerConfig {
  std::int64_t MaxWorkerThreads = 0;
  std::int64_t BodyIdleTimeoutSecs = 0;
  std::int64_t MaxSpoolBytes = 0;
};
struct EventConfig {
  std::int64_t Port = 0;
  std::int64_t GrpcPort = 0;
  ServerConfig Server;
  ProfilingConfig Profiling;
  LoggingConfig Logging;
  MetricsConfig Metrics;
  TokenCacheConfig TokenCache;
  AccessClientConfig AccessClient;
  WebhookConfig Webhooks;
  IntervalConfig ProxyCache;
  IntervalConfig BaseUrlCache;
  IntervalConfig DomainCache;
  DepotrixClientConfig DepotrixClient;
  SupportBundleConfig SupportBundle;
  RateLimitConfig RateLimit;
};
struct SharedNodeConfig {
  std::string Ip;
  std::string Id;
};
struct SharedSecurityConfig {
  std::int64_t BootstrapKeysReadTimeoutSecs = 0;
};
struct SharedNewRelicConfig {
  std::string LicenseKey;
  std::string AppName;
  bool Enabled = false;
  bool EnableDebugLog = false;
  bool DistributedTracerEnabled = false;
};
struct SharedConfig {
  SharedNodeConfig Node;
  SharedSecurityConfig Security;
  SharedNewRelicConfig NewRelic;
};
struct RouterEntryPoints {
  std::int64_t InternalPort = 0;
};
struct RouterConfig {
  RouterEntryPoints EntryPoints;
};
struct Config {
  SharedConfig Shared;
  EventConfig Event;
  RouterConfig Router;
};

// Told after a reload, with a copy of the new record.
struct UpdateListener {
  std::string Name;
  std::function<Status(const zv::Context&, const Config&)> OnUpdate;
};

class Holder {
 public:
  virtual ~Holder() = default;
  // Appends a listener; listeners are never removed.
  virtual void AddUpdateListener(UpdateListener listener) = 0;
  // A copy of the current record.
  virtual Config Get() const = 0;
  // The current record itself, never changed (a reload makes another): for
  // a reader of a few fields, at every delivery say, no copy of it all.
  virtual std::shared_ptr<const Config> Current() const = 0;
  // The system configuration (keys, effective configuration).
  virtual std::shared_ptr<commons::sysconfig::Holder> SystemConfig() const = 0;
};

// The defaults of every key; `node_ip` is the detected local address.
std::map<std::string, commons::sysconfig::Value> DefaultValues(const std::string& node_ip);

// Reads `path` with the defaults (shared.node.ip detected) and watches it,
// every `poll` (0: 2 s) until `ctx` ends, for the application log level and
// the levels of named loggers. `console` gets the reload lines.
Result<std::shared_ptr<Holder>> LoadHolder(const zv::Context& ctx, const std::string& path,
                                           std::shared_ptr<commons::log::Logger> console,
                                           std::chrono::nanoseconds poll = {});

// LoadHolder for start-up: a failure is written "Could not initialize
// configuration: %v" at fatal level through `fatal` (status 1).
std::shared_ptr<Holder> NewHolder(const zv::Context& ctx, const std::string& path,
                                  std::shared_ptr<commons::log::Logger> fatal);

// The logger factory's settings for `logging` under `home`: service "zvev"
// in bold cyan, the request log never on the console, a fixed traffic log.
commons::log::LoggerConfig LoggerConfigFor(const LoggingConfig& logging, const utils::home::AppHome& home);

// The logger factory over the current logging settings, with the trace ids
// of the event service; its levels follow every reload (listener "Configure
// Application Logger", which writes its debug line to `console`).
std::shared_ptr<commons::log::LoggerFactory> NewLoggerFactory(Holder& holder, const utils::home::AppHome& home,
                                                              std::shared_ptr<commons::log::Logger> console,
                                                              commons::log::LoggerFactoryOptions options = {});

}  // namespace zv::event::config
