#include "metadata/util/jobs/epoch.h"

#include <gtest/gtest.h>

namespace zv::metadata::util::jobs {
namespace {

using namespace std::chrono;

Time At(sys_days day, microseconds offset = microseconds(0)) { return Time(day) + offset; }

TEST(EpochTest, UnixMillis) {
  const struct {
    const char* name;
    Time t;
    std::int64_t want;
  } cases[] = {
      {"zero time", kZeroTime, 0},
      {"epoch", At(sys_days{1970y / 1 / 1}), 0},
      {"1.9999 s after the epoch", At(sys_days{1970y / 1 / 1}, microseconds(1999900)), 1999},
      {"1.5 ms before the epoch", At(sys_days{1970y / 1 / 1}, microseconds(-1500)), -1},
      {"2020-09-13T12:26:40Z", At(sys_days{2020y / 9 / 13}, hours(12) + minutes(26) + seconds(40)), 1600000000000},
      {"a microsecond after the zero time", kZeroTime + microseconds(1), -62135596799999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnixMillis(c.t), c.want);
  }
}

TEST(EpochTest, TimeFromUnixMillis) {
  EXPECT_EQ(TimeFromUnixMillis(0), kZeroTime);
  EXPECT_EQ(TimeFromUnixMillis(1600000000000), At(sys_days{2020y / 9 / 13}, hours(12) + minutes(26) + seconds(40)));
  EXPECT_EQ(TimeFromUnixMillis(-1), At(sys_days{1970y / 1 / 1}, microseconds(-1000)));
  // The epoch itself reads back as the zero time.
  EXPECT_EQ(TimeFromUnixMillis(UnixMillis(At(sys_days{1970y / 1 / 1}))), kZeroTime);
  // Extreme counts saturate instead of wrapping around.
  EXPECT_GT(TimeFromUnixMillis(INT64_MAX), At(sys_days{2020y / 1 / 1}));
  EXPECT_LT(TimeFromUnixMillis(INT64_MIN), kZeroTime);
}

}  // namespace
}  // namespace zv::metadata::util::jobs
