#include "accessclient/utils/time/time.h"

#include <gtest/gtest.h>

namespace zv::accessclient::utils::time {
namespace {

using std::chrono::system_clock;

TEST(Time, TruncatesToWholeUnits) {
  struct Case {
    std::int64_t nanos;
    std::int64_t millis;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {0, 0, 0},
      {1'999'999'999, 1999, 1},  // 1970-01-01T00:00:01.999999999Z
      {1'598'798'146'000'123'456, 1'598'798'146'000, 1'598'798'146},
  };
  for (const auto& c : cases) {
    const system_clock::time_point t{std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(c.nanos))};
    EXPECT_EQ(ToUTCMillis(t), c.millis) << c.nanos;
    EXPECT_EQ(ToUTCSeconds(t), c.seconds) << c.nanos;
  }
}

}  // namespace
}  // namespace zv::accessclient::utils::time
