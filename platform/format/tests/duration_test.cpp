#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/format/format.h"

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using zv::format::Duration;
using zv::format::ParseDuration;

constexpr auto kMax = nanoseconds(std::numeric_limits<std::int64_t>::max());
constexpr auto kMin = nanoseconds(std::numeric_limits<std::int64_t>::min());

TEST(DurationTest, Text) {
  const struct {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {2min, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {90min, "1h30m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1min, "-1m0s"},
      {-1ns, "-1ns"},
      {-1500us, "-1.5ms"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Duration(c.d), c.want) << c.d.count() << "ns";
    std::string out = "t=";
    zv::format::AppendDuration(out, c.d);
    EXPECT_EQ(out, "t=" + c.want);
  }
}

TEST(DurationTest, ParseValid) {
  const struct {
    std::string in;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"30s", 30s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0s", 0ns},
      {"5.0s", 5s},
      {"5.6s", 5s + 600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"2h45m", 2h + 45min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"-1.5h", -90min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(DurationTest, ParseInvalid) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1s1", R"(time: missing unit in duration "1s1")"},
      {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1sec", R"(time: unknown unit "sec" in duration "1sec")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
    EXPECT_TRUE(got.error().Is(zv::ErrorKind::kInvalidArgument)) << c.in;
  }
}

TEST(DurationTest, TextRoundTrips) {
  for (nanoseconds d : std::vector<nanoseconds>{1ns, 1500us, 90min, -3h - 1ns, kMax, kMin, 123456789ns}) {
    auto back = ParseDuration(Duration(d));
    ASSERT_TRUE(back.has_value()) << Duration(d);
    EXPECT_EQ(back->count(), d.count()) << Duration(d);
  }
}

TEST(DurationTest, WeaklyTyped) {
  EXPECT_EQ(zv::format::DurationFromText("1h30m").value(), 90min);
  EXPECT_FALSE(zv::format::DurationFromText("").has_value());
  EXPECT_FALSE(zv::format::DurationFromText("30").has_value());
  EXPECT_EQ(zv::format::DurationFromNumber(std::int64_t{1500}), 1500ns);
  EXPECT_EQ(zv::format::DurationFromNumber(1.5e9).value(), 1500ms);
  EXPECT_EQ(zv::format::DurationFromNumber(-2.9).value(), -2ns);  // fraction dropped
  EXPECT_EQ(zv::format::DurationFromNumber(-9223372036854775808.0).value(), kMin);
  for (double bad : {std::nan(""), 9223372036854775808.0, 1e30, -1e30, std::numeric_limits<double>::infinity()}) {
    auto got = zv::format::DurationFromNumber(bad);
    EXPECT_FALSE(got.has_value()) << bad;
    if (!got) {
      EXPECT_TRUE(got.error().Is(zv::ErrorKind::kInvalidArgument));
    }
  }
}

}  // namespace
