#include "platform/textplot/textplot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::platform::textplot {
namespace {

TEST(InterpolateTest, ResamplesLinearly) {
  struct Case {
    std::vector<double> in;
    std::size_t width;
    std::vector<double> want;
  } cases[] = {
      {{0, 10}, 3, {0, 5, 10}},
      {{0, 10, 0}, 5, {0, 5, 10, 5, 0}},
      {{1, 2, 3}, 0, {1, 2, 3}},
      {{7}, 3, {7, 7, 7}},
      {{}, 4, {}},
  };
  for (const auto& c : cases) {
    auto got = Interpolate(c.in, c.width);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.want[i]) << i;
  }
}

TEST(PlotTest, GoldenRisingAndFallingLine) {
  const std::string want =
      " 2.00┤ ╭─╮\n"
      " 1.00┤╭╯ ╰╮\n"
      " 0.00┼╯   ╰";
  EXPECT_EQ(Plot({0, 1, 2, 2, 1, 0}, {.height = 2, .width = 0, .offset = 6, .caption = ""}), want);
}

TEST(PlotTest, FlatSeriesCaptionAndOddValues) {
  EXPECT_EQ(Plot({}, {}), "");
  EXPECT_EQ(Plot({3, 3, 3}, {.height = 1, .width = 0, .offset = 5, .caption = "cap"}),
            "3.00┤\n"
            "3.00┼──\n"
            "     cap");
  // Values that are not finite draw as 0 and never break the grid.
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const std::string out = Plot({nan, 1, std::numeric_limits<double>::infinity()}, {.height = 4, .width = 20, .offset = 3, .caption = ""});
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
}

}  // namespace
}  // namespace zv::platform::textplot
