#pragma once

// Static (global) configuration of the proxy engine: entry points, time-outs,
// access log, tracing and the file provider. A record starts empty; TOML
// layers are decoded onto it one after the other (DecodeGlobalConfig), then
// CompleteGlobalConfig fills the engine's defaults for what is still unset.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace zv::platform::gantry {

using Duration = std::chrono::nanoseconds;

struct Certificate {
  std::string certFile;
  std::string keyFile;
};

struct TlsConfig {
  std::string minVersion;  // "VersionTLS10".."VersionTLS13", empty for none
  std::vector<Certificate> certificates;
};

struct EntryPoint {
  std::string address;  // "host:port"; an empty host means all interfaces
  std::optional<TlsConfig> tls;
};

struct LifeCycle {
  Duration graceTimeOut{0};
  Duration requestAcceptGraceTimeout{0};
};

struct RespondingTimeouts {
  Duration readTimeout{0};   // whole request header + body; 0 = none
  Duration writeTimeout{0};  // whole response; 0 = none
  Duration idleTimeout{0};   // keep-alive wait between requests
  // From a request head's first byte (a new connection's accept) to its
  // end; a client slower than that is closed. Unset (0): 60s; negative: none.
  Duration readHeaderTimeout{0};
};

struct ForwardingTimeouts {
  Duration dialTimeout{0};
  Duration responseHeaderTimeout{0};  // 0 = none
};

struct HealthCheckConfig {
  Duration interval{0};
};

struct ApiConfig {
  std::string entryPoint;
  bool dashboard = false;
};

struct PingConfig {
  std::string entryPoint;
};

// Field and header selection of the access log. Modes are "keep" or "drop"
// ("redact" too for headers). Header names are held in canonical form.
struct AccessLogFields {
  std::string defaultMode;
  std::map<std::string, std::string> names;
  struct Headers {
    std::string defaultMode;
    std::map<std::string, std::string> names;
  } headers;

  bool KeepField(std::string_view field) const;
  // "keep", "drop" or "redact" for a (canonical) header name.
  std::string_view HeaderMode(std::string_view canonical_name) const;
};

struct AccessLogConfig {
  std::string filePath;
  std::string format;
  int64_t bufferingSize = 0;
  AccessLogFields fields;
};

struct JaegerConfig {
  std::string samplingServerURL;
  std::string samplingType;
  double samplingParam = 0;
  std::string localAgentHostPort;
  std::string traceContextHeaderName;
};

struct TracingConfig {
  std::string backend;
  std::string serviceName;
  int spanNameLimit = 0;
  std::optional<JaegerConfig> jaeger;
};

struct FileProviderConfig {
  std::string directory;
  std::string filename;
  bool watch = false;
};

struct RetryConfig {
  int attempts = 0;
};

struct GlobalConfig {
  bool debug = false;
  std::string logLevel;
  bool checkNewVersion = false;
  bool keepTrailingSlash = false;
  bool insecureSkipVerify = false;
  std::vector<std::string> rootCAs;
  std::vector<std::string> defaultEntryPoints;
  std::vector<std::string> constraints;
  Duration providersThrottleDuration{0};
  int maxIdleConnsPerHost = 0;
  Duration idleTimeout{0};
  std::map<std::string, EntryPoint> entryPoints;
  LifeCycle lifeCycle;
  RespondingTimeouts respondingTimeouts;
  ForwardingTimeouts forwardingTimeouts;
  HealthCheckConfig healthCheck;
  std::optional<ApiConfig> api;
  std::optional<PingConfig> ping;
  std::optional<AccessLogConfig> accessLog;
  std::optional<TracingConfig> tracing;
  std::optional<FileProviderConfig> file;
  std::optional<RetryConfig> retry;
};

// Decodes one TOML layer onto `config`. A scalar replaces the value, a list is
// replaced whole, a table merges key by key, a keyed table of entries (entry
// points, access-log field and header names) adds or replaces each named
// entry, and an entry point named again is replaced whole. Unknown keys are
// ignored; a syntax error or a value of the wrong type is an error, and then
// `config` may hold part of the layer.
zv::Status DecodeGlobalConfig(std::string_view toml_text, GlobalConfig& config);

// The engine's completion step: defaults for every setting still unset
// (grace time 10s, throttle 2s, 200 idle connections per host, idle time-out
// 180s, request head time-out 60s, dial time-out 30s, field modes "keep"/"drop", trace header
// "uber-trace-id", api and ping on entry point "api" when left empty).
void CompleteGlobalConfig(GlobalConfig& config);

// The record as TOML, durations in Go text ("10s").
std::string EncodeGlobalConfig(const GlobalConfig& config);

// "content-type" -> "Content-Type": each dash-separated word capitalised.
std::string CanonicalHeaderKey(std::string_view name);
// The same, appended to `out`.
void AppendCanonicalHeaderKey(std::string& out, std::string_view name);

}  // namespace zv::platform::gantry
