// Go-verb formatting against fmt::format on the same work.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <iterator>
#include <string>

#include "platform/format/format.h"

namespace {

const std::string kName = "metadata";
constexpr int kCount = 12345;
constexpr double kRatio = 0.125;

void BM_Sprintf(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(zv::format::Sprintf("%s %d %v", kName, kCount, kRatio));
  }
}
BENCHMARK(BM_Sprintf);

void BM_FmtFormat(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(fmt::format("{} {} {}", kName, kCount, kRatio));
  }
}
BENCHMARK(BM_FmtFormat);

// The logger's path: append to a reused buffer.
void BM_VappendfReused(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    const zv::format::Arg args[] = {kName, kCount, kRatio};
    zv::format::Vappendf(out, "[%-5.5s] request %s took %d ms (%.3f)", args);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_VappendfReused);

void BM_FmtFormatToReused(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    fmt::format_to(std::back_inserter(out), "[{:<5.5}] request {} took {} ms ({:.3f})", kName, kName, kCount, kRatio);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_FmtFormatToReused);

void BM_SprintfErrorAndDuration(benchmark::State& state) {
  const zv::Error err("connection refused");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        zv::format::Sprintf("retrying in %s: %v (%q)", std::chrono::milliseconds(1500), err, kName));
  }
}
BENCHMARK(BM_SprintfErrorAndDuration);

void BM_Errorf(benchmark::State& state) {
  const zv::Error err("connection refused");
  for (auto _ : state) {
    benchmark::DoNotOptimize(zv::Errorf("dial %s: %w", kName, err));
  }
}
BENCHMARK(BM_Errorf);

}  // namespace

BENCHMARK_MAIN();
