// A trivial HTTP server of ours for load tests: GET / answers "ok".
//
//   zv_bench_http_server <port> <io-threads> <worker-threads>
//
// Listens on 127.0.0.1 only and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/server/router.h"
#include "platform/http/server/server.h"

int main(int argc, char** argv) {
  using namespace zv::platform::http;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <port> <io-threads> <worker-threads>\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  Router router;
  router.Handle("GET", "/", [](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    (void)w.Write("ok");
  });
  ServerOptions options;
  options.addresses = {"127.0.0.1:" + std::string(argv[1])};
  options.io_threads = std::strtoul(argv[2], nullptr, 10);
  options.worker_threads = std::strtoul(argv[3], nullptr, 10);
  Server server(options, router.AsHandler());
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.Addresses()[0].c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  (void)server.Stop(std::chrono::seconds(2));
  return 0;
}
