#include "platform/cron/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zv::platform::cron {
namespace {

// Times in UTC: the schedules are evaluated in the local zone, which the
// fixture pins.
class CronTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static TimePoint At(int year, int mon, int day, int hour, int min) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
};

TEST_F(CronTest, NextActivation) {
  struct Case {
    const char* expr;
    TimePoint from;
    std::optional<TimePoint> want;
  };
  const Case cases[] = {
      {"* * * * *", At(2026, 1, 1, 0, 0), At(2026, 1, 1, 0, 1)},
      {"30 2 ? * *", At(2026, 1, 1, 3, 0), At(2026, 1, 2, 2, 30)},
      {"30 2 ? * *", At(2026, 1, 1, 2, 29), At(2026, 1, 1, 2, 30)},
      {"30 2 ? * *", At(2026, 1, 1, 2, 30), At(2026, 1, 2, 2, 30)},  // strictly after
      {"0 0 1 * *", At(2026, 1, 15, 0, 0), At(2026, 2, 1, 0, 0)},
      {"0 12 * * MON", At(2026, 12, 18, 0, 0), At(2026, 12, 21, 12, 0)},  // a Friday
      {"0 12 * * 7", At(2026, 12, 18, 0, 0), At(2026, 12, 20, 12, 0)},    // 7 is Sunday
      {"*/15 * * * *", At(2026, 1, 1, 0, 16), At(2026, 1, 1, 0, 30)},
      {"0 0 13 * 5", At(2026, 2, 1, 0, 0), At(2026, 2, 6, 0, 0)},  // either day field
      {"0 0 29 2 ?", At(2026, 3, 1, 0, 0), At(2028, 2, 29, 0, 0)},
      {"0 0 30 2 ?", At(2026, 1, 1, 0, 0), std::nullopt},
      {"5-10/5 1,3 * jan-feb *", At(2026, 1, 1, 1, 6), At(2026, 1, 1, 1, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = Parse(c.expr);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Next(c.from), c.want);
  }
}

TEST_F(CronTest, RefusedExpressions) {
  for (const char* expr : {"", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *",
                           "* * * * 8", "*/0 * * * *", "5-1 * * * *", "x * * * *", "1,,2 * * * *"}) {
    SCOPED_TRACE(expr);
    EXPECT_FALSE(Parse(expr));
  }
}

TEST_F(CronTest, EntriesHaveIdsAndAreRemovedById) {
  Scheduler s;
  s.Start();
  auto a = s.AddFunc("0 0 1 1 *", [] {});
  auto b = s.AddFunc("0 0 ? * *", [] {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, 0);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(s.AddFunc("not cron", [] {}));
  EXPECT_EQ(s.Size(), 2u);
  s.Remove(*a);
  s.Remove(12345);
  EXPECT_EQ(s.Size(), 1u);
  s.Stop();
  s.Stop();
}

}  // namespace
}  // namespace zv::platform::cron
