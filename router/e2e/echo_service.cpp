// A service for the router's end-to-end test: answers every request with the
// path it received, so a test sees how the router rewrote it. A request
// whose path ends in "/hold" is answered only once a request for "/release"
// came (or after a minute), so a test can keep a request in flight; it
// prints "holding <path>" as it starts waiting.
//   zv-e2e-echo PORT NAME
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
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

  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;  // guarded by mu

  zv::platform::http::ServerOptions opts;
  opts.addresses = {std::string("127.0.0.1:") + argv[1]};
  zv::platform::http::Server server(opts, [&, name](zv::platform::http::ResponseWriter& w,
                                                    zv::platform::http::Request& r) {
    if (r.Path() == "/release") {
      std::lock_guard lock(mu);
      released = true;
      released_cv.notify_all();
    } else if (r.Path().ends_with("/hold")) {
      std::cout << "holding " << r.RawPath() << std::endl;
      std::unique_lock lock(mu);
      released_cv.wait_for(lock, std::chrono::minutes(1), [&] { return released; });
    }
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
