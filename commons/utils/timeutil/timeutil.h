// Time helpers.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace zv::commons::utils::timeutil {

// The last nanosecond of the UTC day holding `t`: the start of that day plus
// 24 hours, minus one nanosecond.
std::chrono::sys_time<std::chrono::nanoseconds> TimeAtEndOfDay(std::chrono::sys_time<std::chrono::nanoseconds> t);

// The day of a date "YYYY-MM-DD" (four, two and two digits, a day that
// exists), or nullopt. Reads the text once, without recursion.
std::optional<std::chrono::sys_days> ParseDate(std::string_view text);

}  // namespace zv::commons::utils::timeutil
