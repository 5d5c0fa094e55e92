#include "metadata/util/jobs/epoch.h"

#include <algorithm>
#include <limits>

namespace zv::metadata::util::jobs {

std::int64_t UnixMillis(Time t) {
  if (t == kZeroTime) return 0;
  return t.time_since_epoch().count() / 1000;  // truncates toward zero
}

Time TimeFromUnixMillis(std::int64_t millis) {
  if (millis == 0) return kZeroTime;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
  return Time(std::chrono::microseconds(std::clamp(millis, -kLimit, kLimit) * 1000));
}

}  // namespace zv::metadata::util::jobs
