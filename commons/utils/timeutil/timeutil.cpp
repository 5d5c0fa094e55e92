#include "commons/utils/timeutil/timeutil.h"

namespace zv::commons::utils::timeutil {

std::chrono::sys_time<std::chrono::nanoseconds> TimeAtEndOfDay(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  // floor, not truncation: an instant before 1970 belongs to the day that
  // starts before it.
  return std::chrono::floor<std::chrono::days>(t) + std::chrono::days(1) - std::chrono::nanoseconds(1);
}

std::optional<std::chrono::sys_days> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  for (std::size_t i = 0, p = 0; i < text.size(); ++i) {
    if (i == 4 || i == 7) {
      ++p;
      continue;
    }
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    parts[p] = parts[p] * 10 + (text[i] - '0');
  }
  const std::chrono::year_month_day day{std::chrono::year(parts[0]), std::chrono::month(unsigned(parts[1])),
                                        std::chrono::day(unsigned(parts[2]))};
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days(day);
}

}  // namespace zv::commons::utils::timeutil
