#include "commons/utils/panicutil/panicutil.h"

#include <cstdio>
#include <string>

namespace zv::commons::utils::panicutil {

void DoOrPanicWithMessage(std::string_view message, const std::function<zv::Status()>& fn) {
  auto st = fn();
  if (st) return;
  // Without a message the cause stands alone, not behind ": ".
  std::string text = message.empty() ? std::string() : std::string(message) + ": ";
  text += st.error().Text();
  // Written now: the stop of what already runs may take its grace time, and
  // the operator reads why first.
  const std::string line = text + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  throw StartFailure(text);
}

void StartOrStop(const std::function<void()>& start, const zv::CancelFunc& cancel,
                 const std::function<void()>& stop_started, zv::TaskOwner& tasks) {
  try {
    start();
  } catch (const StartFailure&) {
    cancel();
    stop_started();
    tasks.Join();
    throw;
  }
}

int ExitStatusOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const StartFailure&) {
    std::fflush(stdout);
    return kStartFailureStatus;
  }
  return 0;
}

}  // namespace zv::commons::utils::panicutil
