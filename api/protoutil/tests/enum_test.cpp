#include "api/protoutil/enum.h"

#include <gtest/gtest.h>

#include "api/protoutil/tests/tree/protoutil_tree.pb.h"

namespace zv::api::protoutil {
namespace {

using zv::test::tree::Color;

TEST(EnumStringTest, NamesKnownNumbersAndPrintsOthersAsDigits) {
  struct Case {
    int number;
    const char* text;
  } cases[] = {{0, "NO_COLOR"}, {1, "RED"}, {2, "GREEN"},
               {7, "7"},        {-1, "-1"}, {2147483647, "2147483647"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EnumString(static_cast<Color>(c.number)), c.text) << c.number;
    EXPECT_EQ(EnumString(*zv::test::tree::Color_descriptor(), c.number), c.text) << c.number;
  }
}

TEST(EnumStringTest, NumberLookupIsExactCase) {
  const auto& type = *zv::test::tree::Color_descriptor();
  EXPECT_EQ(EnumNumber(type, "GREEN"), 2);
  EXPECT_EQ(EnumNumber(type, "green"), std::nullopt);
  EXPECT_EQ(EnumNumber(type, ""), std::nullopt);
}

TEST(EnumTablesTest, HoldExactlyTheDeclaredPairs) {
  EXPECT_EQ(EnumNames<Color>(), (EnumNameTable{{0, "NO_COLOR"}, {1, "RED"}, {2, "GREEN"}}));
  EXPECT_EQ(EnumValues<Color>(), (EnumValueTable{{"NO_COLOR", 0}, {"RED", 1}, {"GREEN", 2}}));
  EXPECT_FALSE(EnumValues<Color>().contains("red"));
  // Built once: every call hands out the same table.
  EXPECT_EQ(&EnumNames<Color>(), &EnumNames<Color>());
}

}  // namespace
}  // namespace zv::api::protoutil
