#include "platform/http/date.h"

#include <gtest/gtest.h>

namespace zv::platform::http {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// 1994-11-06 08:49:37 UTC, the example of RFC 9110.
const Clock::time_point kExample = Clock::from_time_t(784111777);

TEST(HttpDateTest, FormatsImfFixdateInWholeSeconds) {
  EXPECT_EQ(FormatHttpDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(kExample + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(Clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDateTest, ParsesTheThreeFormsAndRefusesTheRest) {
  const Clock::time_point now = Clock::from_time_t(1798761600);  // 2027-01-01
  const struct {
    const char* text;
    std::optional<Clock::time_point> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
      {"Sun Nov  6 08:49:37 1994", kExample},
      {"Thu, 29 Feb 2024 23:59:59 GMT", Clock::from_time_t(1709251199)},
      // Two-digit years: within 50 years of now, never further ahead.
      {"Wednesday, 01-Jan-70 00:00:00 GMT", Clock::from_time_t(3155760000)},  // 2070
      {"Saturday, 01-Jan-00 00:00:00 GMT", Clock::from_time_t(946684800)},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 2023 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun Nov   6 08:49:37 1994", std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHttpDate(c.text, now), c.want);
  }
}

}  // namespace
}  // namespace zv::platform::http
