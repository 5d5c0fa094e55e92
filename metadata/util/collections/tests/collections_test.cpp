#include "metadata/util/collections/collections.h"

#include <gtest/gtest.h>

namespace zv::metadata::util::collections {
namespace {

using Strings = std::vector<std::string>;

TEST(CollectionsTest, DistinctKeepsFirstOccurrences) {
  EXPECT_EQ(Distinct({"b", "a", "b"}), (Strings{"b", "a"}));
  EXPECT_EQ(Distinct({"a"}), (Strings{"a"}));
  EXPECT_EQ(Distinct({}), Strings{});
  EXPECT_EQ(DistinctInt64({3, 1, 3, 2, 1}), (std::vector<std::int64_t>{3, 1, 2}));
}

// Ascending, unordered without repeats, and repeats that only sorting
// brings together: order of first occurrence throughout.
TEST(CollectionsTest, DistinctInt64KeepsFirstOccurrences) {
  struct Case {
    std::vector<std::int64_t> in, want;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}},
      {{3, 2, 1}, {3, 2, 1}},
      {{1, 2, 2, 3}, {1, 2, 3}},
      {{5, 1, 9, 1, 5}, {5, 1, 9}},
      {{-1, 7, -1}, {-1, 7}},
      {{4, 4}, {4}},
  };
  for (const auto& c : cases) EXPECT_EQ(DistinctInt64(c.in), c.want);
}

TEST(CollectionsTest, ConcatDistinct) {
  std::vector<Strings> lists{{"a", "b"}, {"b", "c"}};
  EXPECT_EQ(ConcatDistinct(lists), (Strings{"a", "b", "c"}));
  EXPECT_EQ(ConcatDistinct({}), std::nullopt);
}

TEST(CollectionsTest, KeysOfAbsentMapAreAbsent) {
  std::optional<std::map<std::string, int>> none;
  EXPECT_EQ(Keys(none), std::nullopt);
  EXPECT_EQ(Keys(std::map<std::string, int>{{"b", 1}, {"a", 2}}), (Strings{"a", "b"}));
}

TEST(CollectionsTest, ExtractColumnsDropsOnlyExactlyInternal) {
  const FieldInfo fields[] = {
      {"Name"}, {"Secret", "", "internal"}, {"Other", "", "internal,x"}, {"Raw", "-"}};
  EXPECT_EQ(ExtractColumns(fields), (Strings{"Name", "Other", "Raw"}));
}

TEST(CollectionsTest, ToMapZipsNamesWithValues) {
  const int values[] = {1, 2, 3};
  const std::string names[] = {"a", "b"};
  EXPECT_EQ(ToMap<int>(values, names), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
}

}  // namespace
}  // namespace zv::metadata::util::collections
