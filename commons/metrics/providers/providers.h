// Metric sources: the provider interface and the seven predefined providers
// (host CPU, memory, disk, load; process heap and I/O; the collection's own
// figures).
//
// Providers are called from several threads at once and must be safe for it;
// the predefined ones hold no mutable state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/metrics/model/metric.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::metrics::providers {

class MetricProvider {
 public:
  virtual ~MetricProvider() = default;
  // The prefix of the provider's metric names and its key in a collection.
  virtual std::string Name() const = 0;
  // Appends the provider's metrics to `out`; may append some and still fail.
  virtual zv::Status Provide(const zv::Context& ctx, std::vector<model::Metric>& out) = 0;
  // The least age of the last result before the provider is asked again;
  // 0 asks it on every collection.
  virtual std::chrono::nanoseconds RefreshRateInterval() const = 0;
};

// What the collector hands to the self-metrics provider.
inline const zv::ContextKey<std::chrono::nanoseconds> kSelfMetricsCalc{"self-metrics-calc"};
inline const zv::ContextKey<std::int64_t> kSelfMetricsCount{"self-metrics-count"};

// The kernel files the host providers read; tests point them elsewhere.
struct ProcPaths {
  std::string proc = "/proc";
};

// sys_cpu_ratio: the busy share of all CPUs over a sample of `sample` (50 ms).
class CpuProvider final : public MetricProvider {
 public:
  explicit CpuProvider(ProcPaths paths = {}, std::chrono::nanoseconds sample = std::chrono::milliseconds(50))
      : paths_(std::move(paths)), sample_(sample) {}
  std::string Name() const override { return "sys_cpu"; }
  zv::Status Provide(const zv::Context& ctx, std::vector<model::Metric>& out) override;
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }

 private:
  ProcPaths paths_;
  std::chrono::nanoseconds sample_;
};

// sys_memory_used_bytes and sys_memory_free_bytes.
class MemProvider final : public MetricProvider {
 public:
  explicit MemProvider(ProcPaths paths = {}) : paths_(std::move(paths)) {}
  std::string Name() const override { return "sys_memory"; }
  zv::Status Provide(const zv::Context& ctx, std::vector<model::Metric>& out) override;
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }

 private:
  ProcPaths paths_;
};

// app_disk_used_bytes and app_disk_free_bytes of the file system holding
// HomeDir ("/" when empty).
class DiskProvider final : public MetricProvider {
 public:
  explicit DiskProvider(std::string home_dir = {}) : HomeDir(std::move(home_dir)) {}
  std::string Name() const override { return "app_disk"; }
  zv::Status Provide(const zv::Context& ctx, std::vector<model::Metric>& out) override;
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }

  std::string HomeDir;
};

// sys_load_1, sys_load_5, sys_load_15.
class LoadProvider final : public MetricProvider {
 public:
  explicit LoadProvider(ProcPaths paths = {}) : paths_(std::move(paths)) {}
  std::string Name() const override { return "sys_load"; }
  zv::Status Provide(const zv::Context& ctx, std::vector<model::Metric>& out) override;
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }

 private:
  ProcPaths paths_;
};

// rt_memstats_*: the allocator's figures (glibc malloc) and the live objects
// the program counts (platform/core/malloc_figures.h: objects made with C++
// new). Nothing reclaims memory in the background, so gc_cpu_fraction is 0.
class HeapProvider final : public MetricProvider {
 public:
  std::string Name() const override { return "rt_memstats"; }
  zv::Status Provide(const zv::Context& ctx, std::vector<model::Metric>& out) override;
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }
};

// app_io_counters_read_bytes and app_io_counters_write_bytes of this process.
class IoCountersProvider final : public MetricProvider {
 public:
  explicit IoCountersProvider(ProcPaths paths = {}) : paths_(std::move(paths)) {}
  std::string Name() const override { return "app_io_counters"; }
  zv::Status Provide(const zv::Context& ctx, std::vector<model::Metric>& out) override;
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }

 private:
  ProcPaths paths_;
};

// app_self_metrics_calc_seconds and app_self_metrics_total, from the values
// the collector puts into the context.
class SelfMetricsProvider final : public MetricProvider {
 public:
  std::string Name() const override { return "app_self_metrics"; }
  zv::Status Provide(const zv::Context& ctx, std::vector<model::Metric>& out) override;
  std::chrono::nanoseconds RefreshRateInterval() const override { return {}; }
};

// The seven providers, in order: CPU, memory, disk (of `home_dir`), load,
// heap, I/O counters, self metrics.
std::vector<std::shared_ptr<MetricProvider>> PredefinedProviders(const std::string& home_dir);

// Cumulative CPU times of all CPUs, from the "cpu" line of /proc/stat.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};
zv::Result<CpuTimes> ParseCpuTimes(std::string_view proc_stat);
// The busy share between two readings; none when no time passed.
std::optional<double> BusyRatio(const CpuTimes& before, const CpuTimes& after);

}  // namespace zv::commons::metrics::providers
