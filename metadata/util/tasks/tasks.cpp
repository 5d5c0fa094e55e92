#include "metadata/util/tasks/tasks.h"

namespace zv::metadata::util::tasks {

Result<bool> RunAllSync(const zv::Context&, std::span<const Task> tasks) {
  for (const auto& task : tasks) {
    auto r = task();
    if (!r || !*r) return r;
  }
  return true;
}

Status ValidateChanResult(bool matched, const std::function<Status()>& apply) {
  if (!matched) return Fail(Error("channel return value is not as expected"));
  return apply();
}

}  // namespace zv::metadata::util::tasks
