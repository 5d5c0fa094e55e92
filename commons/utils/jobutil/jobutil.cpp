#include "commons/utils/jobutil/jobutil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zv::commons::utils::jobutil {

zv::Error NonRetryable(const zv::Error& cause) {
  return zv::Error(cause.Text(), cause.Kind()).WithCause(cause).WithDetail(std::make_shared<NonRetryableError>(cause));
}

zv::Status SleepWithContext(const zv::Context& ctx, std::chrono::nanoseconds total,
                            std::chrono::nanoseconds interval) {
  using namespace std::chrono_literals;
  if (interval < 10ms) {
    const std::string message =
        zv::format::Sprintf("invalid interval: %v; must be at least 10ms", zv::format::Duration(interval));
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto elapsed = std::chrono::steady_clock::now() - start; elapsed < total;
       elapsed = std::chrono::steady_clock::now() - start) {
    const auto step = std::min<std::chrono::nanoseconds>(interval, total - elapsed);
    if (step > 0ns) std::this_thread::sleep_for(step);
    if (auto err = ctx.Err()) return std::unexpected(*err);
  }
  return zv::Ok();
}

}  // namespace zv::commons::utils::jobutil
