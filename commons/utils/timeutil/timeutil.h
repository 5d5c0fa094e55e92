// Time helpers.
#pragma once

#include <chrono>

namespace zv::commons::utils::timeutil {

// The last nanosecond of the UTC day holding `t`: the start of that day plus
// 24 hours, minus one nanosecond.
std::chrono::sys_time<std::chrono::nanoseconds> TimeAtEndOfDay(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace zv::commons::utils::timeutil
