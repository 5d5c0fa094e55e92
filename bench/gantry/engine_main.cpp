// The engine as a program for the load benchmark.
// Usage: gantry_bench_engine <listen-port> <backend-url> <threads> [frontends]
// Routes "PathPrefix: /" (plus <frontends>-1 decoy frontends) to the backend.
#include <csignal>
#include <iostream>

#include "platform/gantry/server.h"

namespace gantry = zv::platform::gantry;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: gantry_bench_engine <port> <backend-url> <threads> [frontends]\n";
    return 2;
  }
  gantry::GlobalConfig g;
  g.entryPoints["web"].address = std::string("127.0.0.1:") + argv[1];
  g.maxIdleConnsPerHost = 1000;
  gantry::CompleteGlobalConfig(g);
  int frontends = argc > 4 ? std::atoi(argv[4]) : 1;
  gantry::Configuration c;
  c.backends["b"].servers["s"].url = argv[2];
  for (int i = 1; i < frontends; ++i) {
    auto& f = c.frontends["decoy" + std::to_string(i)];
    f.entryPoints = {"web"};
    f.backend = "b";
    f.routes["m"].rule = "PathPrefixStrip: /decoy" + std::to_string(i) + "/";
  }
  auto& f = c.frontends["all"];
  f.entryPoints = {"web"};
  f.backend = "b";
  f.routes["m"].rule = "PathPrefix: /";
  gantry::Server server(g, gantry::Server::Options{.threads = std::atoi(argv[3])});
  server.SetLogHook([](gantry::LogLevel, std::string_view m) { std::cerr << m << "\n"; });
  if (auto st = server.Start(); !st) {
    std::cerr << st.error().Text() << "\n";
    return 1;
  }
  server.ApplyConfiguration(std::move(c));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
}
