// Route lookup with thousands of frontends, and the time to load and apply a
// folder of route files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "platform/gantry/rules.h"
#include "platform/gantry/server.h"

namespace gantry = zv::platform::gantry;

static gantry::Configuration ManyFrontends(int n) {
  gantry::Configuration c;
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    c.backends["b" + s].servers["s"].url = "http://127.0.0.1:1";
    auto& f = c.frontends["svc" + s + "-0-rule0"];
    f.entryPoints = {"internal", "external"};
    f.backend = "b" + s;
    f.routes["match"].rule = i % 2 ? "PathPrefixStrip: /svc" + s + "/" : "Path: /{part0:svc" + s + "}/{part1:(.*)}";
  }
  return c;
}

static void BM_RouteLookup(benchmark::State& state) {
  auto table = gantry::RouteTable::Build(ManyFrontends(static_cast<int>(state.range(0))), {}, nullptr);
  int ep = table->EntryPointIndex("internal");
  boost::beast::http::fields h;
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) paths.push_back("/svc" + std::to_string(i * 77 % state.range(0)) + "/api/v1/x");
  size_t i = 0;
  gantry::RouteMatch m;
  for (auto _ : state) {
    bool ok = table->Match(ep, gantry::RequestView{"GET", paths[i++ & 63], "h", &h}, m);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_RouteLookup)->Arg(50)->Arg(5000);

static void BM_Apply500RouteFiles(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / ("gantry-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 500; ++i) {
    std::string s = std::to_string(i);
    std::ofstream(dir / ("svc" + s + ".toml"))
        << "[frontends.svc" << s << "-0-rule0]\n entryPoints = [\"internal\", \"external\"]\n backend = \"svc" << s
        << "-0\"\n [frontends.svc" << s << "-0-rule0.routes.match]\n  rule = \"PathPrefixStrip: /svc" << s
        << "/\"\n[backends.svc" << s << "-0.servers.server1]\n url = \"http://127.0.0.1:" << (10000 + i) << "\"\n";
  }
  gantry::GlobalConfig g;
  g.entryPoints["internal"].address = "127.0.0.1:0";
  gantry::CompleteGlobalConfig(g);
  gantry::Server server(g, gantry::Server::Options{.threads = 1});
  for (auto _ : state) {
    auto cfg = gantry::LoadRoutesDirectory(dir.string(), nullptr);
    server.ApplyConfiguration(std::move(*cfg));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Apply500RouteFiles)->Unit(benchmark::kMillisecond);
