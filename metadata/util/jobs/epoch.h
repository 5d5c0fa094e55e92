// Times of the metadata store: integers of milliseconds since 1970-01-01 UTC,
// 0 standing for no time (the zero time, 0001-01-01T00:00:00Z).
#pragma once

#include <chrono>
#include <cstdint>

namespace zv::metadata::util::jobs {

// A point in time reaching back to year 1, so that the zero time exists.
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01T00:00:00Z.
inline constexpr Time kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// 0 for the zero time; otherwise the milliseconds since the epoch, the
// remainder dropped toward zero.
std::int64_t UnixMillis(Time t);

// The zero time for 0; otherwise that many milliseconds after the epoch
// (saturated at the range of Time).
Time TimeFromUnixMillis(std::int64_t millis);

}  // namespace zv::metadata::util::jobs
