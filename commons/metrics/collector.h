// The metrics collector: asks its providers in parallel and renders their
// metrics as text in the OpenMetrics line form (millisecond timestamps,
// "# UPDATED" lines for cached results, no end marker).
//
// One collector serves concurrent requests and its log worker at once.
// Requests that arrive while a collection runs share the next one, started
// after they arrived, so concurrent requests never multiply the provider
// threads; each still gets a text collected entirely after its call began.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "commons/metrics/providers/providers.h"
#include "platform/context/context.h"

namespace zv::commons::metrics {

class Collector {
 public:
  virtual ~Collector() = default;
  // Logs the short text (value and update lines only) through `logger` at
  // info level, at once and then every `interval`, until `ctx` ends. Returns
  // at once, logging nothing, when the collector has no providers or the
  // interval is not positive. A tick that comes while a text is being built
  // waits; further ones are dropped.
  virtual void LogWorker(const zv::Context& ctx, std::shared_ptr<log::InfoLogger> logger,
                         std::chrono::nanoseconds interval) = 0;
  // The full text (with help and type lines); empty when there is nothing.
  virtual std::string OpenMetricsCollect(const zv::Context& ctx) = 0;
};

// The wall clock used for timestamps; replaceable in tests.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A collector over `providers` less those whose Name equals one of
// `disabled`, order kept. A null clock is the system clock.
std::shared_ptr<Collector> NewCollector(std::vector<std::shared_ptr<providers::MetricProvider>> providers,
                                        const std::vector<std::string>& disabled, Clock clock = nullptr);

}  // namespace zv::commons::metrics
