// The date-times of package and version bodies: an instant with the zone
// offset it was given in, written and read as RFC 3339.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metadata/util/jobs/epoch.h"
#include "platform/core/result.h"

namespace zv::metadata::model::common {

// Seconds from the epoch to 0001-01-01T00:00:00Z, the unset time.
inline constexpr std::int64_t kZeroUnixSeconds = -62135596800;

struct DateTime {
  std::int64_t unix_seconds = kZeroUnixSeconds;  // the instant, UTC
  std::int32_t nanos = 0;                        // 0..999'999'999
  std::int32_t offset_seconds = 0;               // east of UTC, as given

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  bool operator==(const DateTime&) const = default;
};

// The row form: 0 for the unset time, else milliseconds since the epoch.
std::int64_t ToUnixMillis(const DateTime& t);
// From the row form, in UTC; 0 gives the unset time.
DateTime FromUnixMillis(std::int64_t millis);

// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing zeros
// and only when not zero, "Z" for a zero offset.
std::string FormatRfc3339(const DateTime& t);

// Strict RFC 3339 date-time (4-digit year, valid calendar day, seconds up to
// 59, up to nine fraction digits, "Z" or +hh:mm); anything else is an error.
Result<DateTime> ParseRfc3339(std::string_view text);

}  // namespace zv::metadata::model::common
