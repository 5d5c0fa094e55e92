// MetricService: the metadata service's host and process metrics. It
// renders the OpenMetrics text for GET /api/v1/metrics and, when
// metadata.metrics.enabled is on and a metrics log file is configured, writes
// the text to the metrics log at start and every metadata.metrics.interval.
//
// Safe to share between request tasks; Close stops the log task and waits
// for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/metrics/collector.h"
#include "commons/metrics/providers/providers.h"
#include "metadata/common/context/container/container.h"
#include "platform/context/context.h"
#include "platform/context/tasks.h"
#include "platform/core/result.h"

namespace zv::metadata::base::metrics {

using ::zv::metadata::common::context::container::AppContainer;
using Providers = std::vector<std::shared_ptr<commons::metrics::providers::MetricProvider>>;

class MetricService {
 public:
  virtual ~MetricService() = default;
  // Stops the metrics log; always Ok.
  virtual Status Close() = 0;
  // The text; empty while metadata.metrics.enabled is off.
  virtual std::string OpenMetricsCollect(const zv::Context& ctx) = 0;
};

// CPU, memory, disk (of the home's var directory), load, heap, I/O counters
// and the process's own metrics, in this order.
Providers AllProviders(const AppContainer& container);

// Drops the providers named in metadata.metrics.exclude and starts the log
// task when enabled.
std::shared_ptr<MetricService> NewMetricService(const AppContainer& container, Providers providers);

}  // namespace zv::metadata::base::metrics
