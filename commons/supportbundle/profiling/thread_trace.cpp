#include "commons/supportbundle/profiling/thread_trace.h"

#include "commons/supportbundle/profiling/thread_stacks.h"

namespace zv::commons::supportbundle::profiling {

ThreadTrace::ThreadTrace(std::chrono::nanoseconds interval)
    : interval_(interval),
      started_(std::chrono::system_clock::now()),
      started_steady_(std::chrono::steady_clock::now()),
      builder_({{"samples", "count"}, {"wall", "nanoseconds"}}) {
  builder_.SetPeriod("wall", "nanoseconds", interval_.count());
}

zv::Status ThreadTrace::Capture() {
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  auto stacks = CaptureAllThreadStacks();
  if (!stacks) return zv::Fail(stacks.error());
  AddThreadSamples(builder_, *stacks, {1, interval_.count()}, {{"time_nanos", "", at}});
  return zv::Ok();
}

zv::profiling::Profile ThreadTrace::Finish() {
  builder_.SetTime(started_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now() - started_steady_));
  return builder_.Build();
}

}  // namespace zv::commons::supportbundle::profiling
