// Cost of a metrics request, alone and under concurrent load, and how many
// threads the process holds while requests pile in.
//
//   zv_bench_metrics --benchmark_counters_tabular=true
//
// "peak_threads" is the most threads the process had during the run (read
// from /proc/self/status by a sampler thread); with coalesced collections it
// stays near requests + providers, not requests x providers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "commons/metrics/collector.h"

namespace {

using namespace std::chrono;
using zv::commons::metrics::NewCollector;
using zv::commons::metrics::model::Metric;
namespace providers = zv::commons::metrics::providers;

// Stands for a host query that takes a while (the CPU provider samples for
// 50 ms).
class SlowProvider final : public providers::MetricProvider {
 public:
  SlowProvider(std::string name, microseconds delay) : name_(std::move(name)), delay_(delay) {}
  std::string Name() const override { return name_; }
  zv::Status Provide(const zv::Context&, std::vector<Metric>& out) override {
    std::this_thread::sleep_for(delay_);
    out.push_back(Metric{1, {}, "v", zv::commons::metrics::model::MetricTypeBytes, "a value"});
    return zv::Ok();
  }
  nanoseconds RefreshRateInterval() const override { return {}; }

 private:
  std::string name_;
  microseconds delay_;
};

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

// Samples the thread count while alive.
class ThreadSampler {
 public:
  ThreadSampler() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), ThreadCount());
        std::this_thread::sleep_for(microseconds(200));
      }
    }) {}
  ~ThreadSampler() {
    stop_ = true;
    thread_.join();
  }
  int peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

std::vector<std::shared_ptr<providers::MetricProvider>> SixSlowProviders() {
  std::vector<std::shared_ptr<providers::MetricProvider>> out;
  for (int i = 0; i < 6; ++i) out.push_back(std::make_shared<SlowProvider>("p" + std::to_string(i), milliseconds(5)));
  out.push_back(std::make_shared<providers::SelfMetricsProvider>());
  return out;
}

// state.range(0) requests at once, each on its own thread, repeatedly.
void BM_ConcurrentRequests(benchmark::State& state) {
  const int requests = static_cast<int>(state.range(0));
  auto collector = NewCollector(SixSlowProviders(), {});
  const int base_threads = ThreadCount();
  ThreadSampler sampler;
  for (auto _ : state) {
    std::vector<std::thread> clients;
    clients.reserve(static_cast<size_t>(requests));
    for (int i = 0; i < requests; ++i) {
      clients.emplace_back([&] { benchmark::DoNotOptimize(collector->OpenMetricsCollect(zv::Context::Background())); });
    }
    for (auto& c : clients) c.join();
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(requests) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Threads above the idle process, the clients and the sampler included.
  state.counters["peak_threads"] = sampler.peak() - base_threads;
  state.counters["clients"] = requests;
}
BENCHMARK(BM_ConcurrentRequests)->Arg(1)->Arg(16)->Arg(64)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

// The real providers, one request at a time (bounded below by the 50 ms CPU
// sample).
void BM_PredefinedProviders(benchmark::State& state) {
  auto collector = NewCollector(providers::PredefinedProviders("/tmp"), {});
  for (auto _ : state) benchmark::DoNotOptimize(collector->OpenMetricsCollect(zv::Context::Background()));
}
BENCHMARK(BM_PredefinedProviders)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// Rendering alone: instant providers with many metrics.
class WideProvider final : public providers::MetricProvider {
 public:
  std::string Name() const override { return "wide"; }
  zv::Status Provide(const zv::Context&, std::vector<Metric>& out) override {
    for (int i = 0; i < 200; ++i) {
      out.push_back(Metric{i * 1.5, {{"n", std::int64_t{i}}, {"kind", std::string("x")}}, "m" + std::to_string(i),
                           zv::commons::metrics::model::MetricTypeBytes, "a metric"});
    }
    return zv::Ok();
  }
  nanoseconds RefreshRateInterval() const override { return {}; }
};

void BM_RenderWideText(benchmark::State& state) {
  auto collector = NewCollector({std::make_shared<WideProvider>()}, {});
  for (auto _ : state) benchmark::DoNotOptimize(collector->OpenMetricsCollect(zv::Context::Background()));
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_RenderWideText);

}  // namespace

BENCHMARK_MAIN();
