#include "p2p/common/util/retry.h"

#include <algorithm>
#include <thread>

namespace zv::p2p::common::retry {

Sleeper RealSleeper() {
  return [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
}

zv::Status Retry(const zv::Context&, int retries, std::chrono::nanoseconds error_delay,
                 std::chrono::nanoseconds maximum_delay, const std::function<zv::Status()>& to_exec,
                 const Sleeper& sleep) {
  auto delay = error_delay;
  zv::Status last = zv::Ok();
  for (int attempt = 1; attempt <= retries; ++attempt) {
    last = to_exec();
    if (last) return zv::Ok();
    sleep(delay);
    // Doubling saturates instead of overflowing.
    delay = delay > maximum_delay / 2 ? maximum_delay : std::min(delay * 2, maximum_delay);
  }
  return last;
}

}  // namespace zv::p2p::common::retry
