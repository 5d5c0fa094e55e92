// A service for the router's end-to-end test: answers every request with the
// path it received, so a test sees how the router rewrote it.
//   zv-e2e-echo PORT NAME
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/http/server/server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zv-e2e-echo PORT NAME\n";
    return 2;
  }
  const std::string name = argv[2];
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zv::platform::http::ServerOptions opts;
  opts.addresses = {std::string("127.0.0.1:") + argv[1]};
  zv::platform::http::Server server(opts, [name](zv::platform::http::ResponseWriter& w,
                                                 zv::platform::http::Request& r) {
    w.Headers().Set("X-Echo-Name", name);
    w.Headers().Set("Content-Type", "text/plain");
    w.WriteHeader(200);
    (void)w.Write(r.RawPath());
  });
  if (auto st = server.Start(); !st) {
    std::cerr << "cannot listen: " << st.error().Text() << "\n";
    return 1;
  }
  std::cout << "listening" << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
