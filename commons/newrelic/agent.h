// The APM agent of a service: its settings, its construction and its handle.
//
// Services make an agent only when their configuration switches APM on;
// NewAgent itself always tries and fails on settings the APM layer refuses
// (such as a licence key of the wrong length). An Agent is safe to share
// between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "commons/newrelic/apm.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::newrelic {

struct AgentConfig {
  // Receives the APM layer's own messages.
  std::shared_ptr<log::Logger> Logger;
  bool EnableDebugLog = false;
  // Second part of the application name; surrounding white space is removed.
  std::string ServiceName;
  // First part of the application name, used unchanged.
  std::string AppName;
  // Secret: only handed to the APM layer, never logged.
  std::string LicenseKey;
  bool DistributedTracerEnabled = false;
  // Longest wait of Close; 0 or less means 10 s.
  std::chrono::nanoseconds ShutdownTimeout{0};
  // Applied after the settings NewAgent makes itself, in order.
  std::vector<ConfigOption> AdditionalOptions;
};

class Agent {
 public:
  virtual ~Agent() = default;
  // Shuts the application down (when there is one), waiting at most the
  // shutdown time-out; always succeeds.
  virtual Status Close() = 0;
  // The application handle; null when there is none.
  virtual std::shared_ptr<Application> GetNewRelicApp() const = 0;
};

// "%+v" of an agent: its fields by name, as "&{nrApp:0x... shutdownTimeout:10s}".
std::string GoFormat(const Agent& agent, bool plus);

// Names a transaction from the request's method and URL path.
using GenerateMetricName = std::function<std::string(const std::string& method, const std::string& path)>;

// Creates the application named AppName "_" trimmed ServiceName; fails with
// the APM layer's error when it refuses the settings.
Result<std::shared_ptr<Agent>> NewAgent(const zv::Context& ctx, AgentConfig config);

// An agent around `app` (which may be null), for callers that build the
// application themselves.
std::shared_ptr<Agent> AgentOf(std::shared_ptr<Application> app, std::chrono::nanoseconds shutdown_timeout);

// The text a message of the APM layer is logged as: the message, " - ",
// then " key: value " for each entry.
std::string StringifyLogMessageAndNRContext(std::string_view msg, const LogContext& context);

// Routes the APM layer's messages into `logger` with `ctx`, verbatim.
std::shared_ptr<AgentLogger> NewLoggerAdapter(bool debug_enabled, std::shared_ptr<log::Logger> logger,
                                              zv::Context ctx);

}  // namespace zv::commons::newrelic
