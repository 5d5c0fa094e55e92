// Lines per second of the service log, written to a real file from 1, 4 and
// 16 threads, and the cost of a call its level suppresses.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "commons/log/factory.h"
#include "commons/sawmill/sawmill.h"

namespace {

namespace fs = std::filesystem;
using zv::commons::log::InitLoggerFactory;
using zv::commons::log::Logger;
using zv::commons::log::LoggerConfig;
using zv::commons::log::LoggerFactory;

fs::path& Folder() {
  static fs::path folder = [] {
    std::string tmpl = (fs::temp_directory_path() / "zv-log-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return folder;
}

LoggerFactory& Factory() {
  static std::shared_ptr<LoggerFactory> factory = [] {
    LoggerConfig c;
    c.LogFolder = (Folder() / "log").string();
    c.ArchivedLogFolder = (Folder() / "log" / "archived").string();
    c.ServiceName = "zvmt";
    c.ServiceNameColor = "34;1m";
    c.ApplicationLevel = "info";
    c.ApplicationLog.FileName = "bench-service.log";
    c.ApplicationLog.MaxSizeMb = 64;
    c.ApplicationLog.MaxFiles = 2;  // keeps the disk use bounded across rotations
    zv::commons::log::LoggerFactoryOptions options;
    options.console = [](std::string_view) { return zv::Ok(); };  // console copies cost nothing here
    return InitLoggerFactory(c, [](const zv::Context&) { return std::string("3f9a12c0d4e5b6a7"); }, options);
  }();
  return *factory;
}

// The root logger: one formatted service line per call, to the file only.
void BM_ServiceLineToFile(benchmark::State& state) {
  static std::shared_ptr<Logger> logger = Factory().GetRootLogger();
  const auto ctx = zv::Context::Background();
  std::int64_t n = 0;
  for (auto _ : state) {
    logger->Infofc(ctx, "served %s in %d ms for %q", "/api/v1/system/ping", 42, "alice");
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_ServiceLineToFile)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// A named logger writes the file line and renders the coloured console copy.
void BM_NamedLoggerFileAndConsole(benchmark::State& state) {
  static std::shared_ptr<Logger> logger = Factory().GetLogger("db");
  const auto ctx = zv::Context::Background();
  std::int64_t n = 0;
  for (auto _ : state) {
    logger->Infofc(ctx, "query took %d ms", 7);
    ++n;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_NamedLoggerFileAndConsole)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// A debug call on an info logger: the level check alone.
void BM_SuppressedCall(benchmark::State& state) {
  static std::shared_ptr<Logger> logger = Factory().GetLogger("quiet");
  const auto ctx = zv::Context::Background();
  const std::string path = "/api/v1/system/ping";
  for (auto _ : state) logger->Debugfc(ctx, "served %s in %d ms", path, 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SuppressedCall)->Threads(1)->Threads(16)->UseRealTime();

// The rolling writer alone, for a line of the same length.
void BM_RollingWriterOnly(benchmark::State& state) {
  static zv::commons::sawmill::Logger* writer = [] {
    auto* w = new zv::commons::sawmill::Logger();
    w->Filename = (Folder() / "raw" / "raw.log").string();
    w->MaxSize = 64;
    w->MaxBackups = 2;
    return w;
  }();
  const std::string line(180, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(writer->Write(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RollingWriterOnly)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Folder(), ec);
  return 0;
}
