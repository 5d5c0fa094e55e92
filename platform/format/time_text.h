// Points in time as text, with a second's fraction as short as it can be.
#pragma once

#include <chrono>
#include <string>

namespace zv::format {

// `t` written with strftime's `format`, in UTC or in local time, then the
// fraction of its second without trailing zeros (".12"; nothing when whole),
// then `zone_format` written by strftime for the same time (" %z %Z", "Z",
// or empty). Times before 1970 are rounded down to their second, as the
// fraction counts up from it.
std::string TimeWithFraction(std::chrono::system_clock::time_point t, bool utc, const char* format,
                             const char* zone_format);

}  // namespace zv::format
