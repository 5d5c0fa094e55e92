// The router's configuration record. Readers hold their own copy; the
// holder publishes whole new records and never changes one in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::router::utils::configmodel {

using Duration = std::chrono::nanoseconds;

struct SharedNodeConfig {
  std::string Ip;
  std::string Id;
  std::int64_t Port = 0;
  bool TlsEnabled = false;
};

struct SharedSecurityConfig {
  std::int64_t BootstrapKeysReadTimeoutSecs = 120;
};

struct SharedNewRelicConfig {
  std::string LicenseKey;
  std::string AppName;
  bool Enabled = false;
  bool EnableDebugLog = false;
  bool DistributedTracerEnabled = true;
};

struct SharedConfig {
  std::string ZorvikUrl;
  SharedNodeConfig Node;
  SharedSecurityConfig Security;
  SharedNewRelicConfig NewRelic;
};

struct AccessHttp {
  std::int64_t Port = 8040;
};

struct Access {
  AccessHttp Http;
};

struct Profiling {
  bool Enabled = true;
};

struct Proxy {
  std::string HttpUrl;
  std::string HttpsUrl;
  std::vector<std::string> IgnoredHosts;
};

struct ServerEntrypoints {
  std::int64_t InternalPort = 8046;
  std::int64_t ExternalPort = 8082;
  std::int64_t GantryApiPort = 8049;
  std::int64_t GrpcPort = 8047;
  // The time a client has for a request head, from its first byte.
  Duration ClientHeaderTimeout = std::chrono::seconds(60);
};

struct ServiceRegistry {
  std::string Url;
  bool Insecure = false;
  Duration RequestTimeout = std::chrono::seconds(15);
  bool SkipJoinConnectivityTest = false;
};

struct HealthCheck {
  Duration Interval = std::chrono::seconds(5);
  Duration RequestTimeout = std::chrono::seconds(5);
  std::int64_t HealthyThreshold = 2;
  std::int64_t UnhealthyThreshold = 2;
};

struct LocalTopology {
  std::vector<std::string> RequiredServiceTypes;
  configmodel::HealthCheck HealthCheck;
  bool IgnorePersistedServices = false;
};

struct ExternalTopologyRefresh {
  Duration Interval = std::chrono::seconds(3);
  Duration MaxStaleHeartbeat = std::chrono::seconds(30);
};

struct ExternalTopology {
  ExternalTopologyRefresh Refresh;
};

struct Topology {
  LocalTopology Local;
  ExternalTopology External;
};

struct SupportBundle {
  Duration AggregationTimeout = std::chrono::hours(1);
};

struct Shutdown {
  Duration InternalJobsGraceTimeout = std::chrono::seconds(7);
  Duration EntrypointsGraceTimeout = std::chrono::seconds(10);
};

struct Lifecycle {
  configmodel::Shutdown Shutdown;
};

struct RotationPolicy {
  bool Compress = true;
  std::int64_t MaxSizeMb = 25;
  std::int64_t MaxAgeDays = 0;
  std::int64_t MaxFiles = 10;
};

struct LoggingAttributes {
  bool Console = true;
  std::string FilePath;
  std::string Level = "info";
  std::string Format = "zvtext";
  bool Caller = false;
  RotationPolicy Rotation;
};

struct RequestLoggingAttributes {
  std::string FilePath = "router-request.log";
  RotationPolicy Rotation{true, 100, 0, 10};
  bool Verbose = false;
};

struct Logging {
  LoggingAttributes Application{true, "router-service.log", "info", "zvtext", false, {}};
  LoggingAttributes Gantry{true, "router-gantry.log", "info", "zvtext", false, {}};
  RequestLoggingAttributes Request;
};

struct Router {
  bool EncryptSystemConfig = true;
  configmodel::Profiling Profiling;
  configmodel::Proxy Proxy;
  ServerEntrypoints Entrypoints;
  configmodel::ServiceRegistry ServiceRegistry;
  configmodel::Topology Topology;
  configmodel::SupportBundle SupportBundle;
  configmodel::Lifecycle Lifecycle;
  configmodel::Logging Logging;
};

struct Config {
  SharedConfig Shared;
  configmodel::Access Access;
  configmodel::Router Router;

  // The port under which other nodes reach this router.
  std::int64_t ResolveExternalPort() const {
    return Shared.Node.Port >= 1 ? Shared.Node.Port : Router.Entrypoints.ExternalPort;
  }
  // Whether other nodes reach this router over TLS, given its own TLS state:
  // through another port (a front end) the configured setting counts.
  bool ResolveAdvertisedTlsEnabled(bool router_tls_enabled) const {
    return ResolveExternalPort() == Router.Entrypoints.ExternalPort ? router_tls_enabled : Shared.Node.TlsEnabled;
  }
};

}  // namespace zv::router::utils::configmodel
