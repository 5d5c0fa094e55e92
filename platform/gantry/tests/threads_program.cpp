// Starts an engine with the default thread count, prints how many threads
// the process then runs, stops it. The threads test runs it under taskset.
#include <dirent.h>

#include <chrono>
#include <cstdio>

#include "platform/gantry/server.h"

namespace {

int CountThreads() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

int main() {
  namespace pg = zv::platform::gantry;
  pg::GlobalConfig g;
  g.entryPoints["web"].address = "127.0.0.1:0";
  g.lifeCycle.graceTimeOut = std::chrono::seconds(1);
  pg::CompleteGlobalConfig(g);
  pg::Server engine(std::move(g));
  if (!engine.Start()) return 3;
  std::printf("%d\n", CountThreads());
  engine.Stop();
  return 0;
}
