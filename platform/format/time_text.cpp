#include "platform/format/time_text.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace zv::format {

std::string TimeWithFraction(std::chrono::system_clock::time_point t, bool utc, const char* format,
                             const char* zone_format) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<std::time_t>(ns / 1'000'000'000);
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  if (utc) {
    gmtime_r(&secs, &tm);
  } else {
    localtime_r(&secs, &tm);
  }
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof(buf), format, &tm);
  std::string out(buf, n);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (*zone_format != '\0') {
    n = std::strftime(buf, sizeof(buf), zone_format, &tm);
    out.append(buf, n);
  }
  return out;
}

}  // namespace zv::format
