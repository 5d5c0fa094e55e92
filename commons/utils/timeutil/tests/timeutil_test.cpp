#include "commons/utils/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace zv::commons::utils::timeutil {
namespace {

using namespace std::chrono;
using Ns = sys_time<nanoseconds>;

Ns At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long ns = 0) {
  return Ns(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns));
}

TEST(TimeAtEndOfDayTest, LastNanosecondOfTheUtcDay) {
  const Ns end = At(2020, 8, 30, 23, 59, 59, 999999999);
  struct Case {
    const char* name;
    Ns in;
    Ns want;
  };
  const Case cases[] = {
      {"midnight", At(2020, 8, 30), end},
      {"mid-day", At(2020, 8, 30, 13, 7, 1, 5), end},
      {"last nanosecond stays", end, end},
      {"next midnight is the next day", At(2020, 8, 31), At(2020, 8, 31, 23, 59, 59, 999999999)},
      {"leap day", At(2020, 2, 29, 12), At(2020, 2, 29, 23, 59, 59, 999999999)},
      {"before 1970", At(1969, 12, 31, 6), At(1969, 12, 31, 23, 59, 59, 999999999)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeAtEndOfDay(c.in), c.want) << c.name;
  }
}

TEST(ParseDateTest, ReadsOnlyDaysThatExist) {
  using namespace std::chrono;
  EXPECT_EQ(ParseDate("2024-02-29"), sys_days(2024y / February / 29));
  EXPECT_EQ(ParseDate("0001-01-01"), sys_days(1y / January / 1));
  for (std::string_view bad : {"2023-02-29", "2024-13-01", "2024-00-10", "2024-1-01", "24-01-01", "2024/01/01",
                               "2024-01-01 ", "", "abcd-ef-gh"}) {
    EXPECT_EQ(ParseDate(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseDate(std::string(100000, '1')), std::nullopt);
}

}  // namespace
}  // namespace zv::commons::utils::timeutil
