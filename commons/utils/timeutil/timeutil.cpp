#include "commons/utils/timeutil/timeutil.h"

namespace zv::commons::utils::timeutil {

std::chrono::sys_time<std::chrono::nanoseconds> TimeAtEndOfDay(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  // floor, not truncation: an instant before 1970 belongs to the day that
  // starts before it.
  return std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1) - std::chrono::nanoseconds(1);
}

}  // namespace zv::commons::utils::timeutil
