#include "platform/format/time_text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zv::format {
namespace {

using namespace std::chrono_literals;

TEST(TimeWithFractionTest, FractionWithoutTrailingZerosInUtc) {
  const std::chrono::system_clock::time_point base{1'700'000'000s};
  struct Case {
    std::chrono::nanoseconds after;
    const char* zone;
    const char* want;
  } cases[] = {
      {0ns, "Z", "2023-11-14T22:13:20Z"},
      {120ms, "Z", "2023-11-14T22:13:20.12Z"},
      {1ns, "Z", "2023-11-14T22:13:20.000000001Z"},
      {999'999'999ns, "", "2023-11-14T22:13:20.999999999"},
      {1s, " %z", "2023-11-14T22:13:21 +0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeWithFraction(base + c.after, true, "%Y-%m-%dT%H:%M:%S", c.zone), c.want) << c.want;
  }
}

// Before 1970 the second is rounded down and the fraction counts up from it.
TEST(TimeWithFractionTest, BeforeTheEpochRoundsDownToTheSecond) {
  const std::chrono::system_clock::time_point t{-250ms};
  EXPECT_EQ(TimeWithFraction(t, true, "%Y-%m-%d %H:%M:%S", ""), "1969-12-31 23:59:59.75");
}

}  // namespace
}  // namespace zv::format
