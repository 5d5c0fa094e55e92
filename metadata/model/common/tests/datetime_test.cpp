#include "metadata/model/common/datetime.h"

#include <gtest/gtest.h>

namespace zv::metadata::model::common {
namespace {

TEST(DateTime, ParseAndFormatKeepOffsetAndFraction) {
  struct Case {
    std::string in;
    std::string out;  // as written back
    std::int64_t millis;
  } cases[] = {
      {"2021-03-04T05:06:07Z", "2021-03-04T05:06:07Z", 1614834367000},
      {"2021-03-04T05:06:07.120Z", "2021-03-04T05:06:07.12Z", 1614834367120},
      {"2021-03-04T05:06:07.123456789+02:00", "2021-03-04T05:06:07.123456789+02:00", 1614827167123},
      {"2021-03-04T05:06:07-05:30", "2021-03-04T05:06:07-05:30", 1614854167000},
      {"2021-03-04t05:06:07z", "2021-03-04T05:06:07Z", 1614834367000},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 1709251199000},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().Text();
    EXPECT_EQ(FormatRfc3339(*t), c.out) << c.in;
    EXPECT_EQ(ToUnixMillis(*t), c.millis) << c.in;
  }
}

TEST(DateTime, RefusesWhatIsNotRfc3339) {
  for (const char* in : {"", "2021-03-04", "2021-03-04 05:06:07Z", "2021-03-04T05:06:07", "2021-02-29T00:00:00Z",
                         "2021-13-01T00:00:00Z", "2021-03-04T24:00:00Z", "2021-03-04T05:06:60Z",
                         "2021-03-04T05:06:07.Z", "2021-03-04T05:06:07.1234567891Z", "2021-03-04T05:06:07+0200",
                         "2021-03-04T05:06:07+24:00", "21-03-04T05:06:07Z", "2021-03-04T05:06:07Zjunk",
                         "+2021-03-04T05:06:07Z"}) {
    EXPECT_FALSE(ParseRfc3339(in)) << in;
  }
}

TEST(DateTime, RowTimesAreUtcAndTheUnsetTimeIsZero) {
  EXPECT_TRUE(FromUnixMillis(0).IsZero());
  EXPECT_EQ(FormatRfc3339(FromUnixMillis(0)), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(FromUnixMillis(1614834367120)), "2021-03-04T05:06:07.12Z");
  EXPECT_EQ(FormatRfc3339(FromUnixMillis(-1)), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(ToUnixMillis(DateTime{}), 0);
}

}  // namespace
}  // namespace zv::metadata::model::common
