#include "router/utils/slices/slices.h"

#include <gtest/gtest.h>

namespace zv::router::utils::slices {
namespace {

TEST(Slices, DeleteFirstOccurrenceOnly) {
  std::vector<std::string> list{"a", "b", "c", "b"};
  EXPECT_TRUE(DeleteString(list, "b"));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_FALSE(DeleteString(list, "x"));
  EXPECT_EQ(list.size(), 3u);
}

TEST(Slices, ContainsIsExact) {
  const std::vector<std::string> list{"a", "b"};
  EXPECT_TRUE(ContainsString(list, "a"));
  EXPECT_FALSE(ContainsString(list, "A"));
  EXPECT_FALSE(ContainsString({}, "a"));
}

}  // namespace
}  // namespace zv::router::utils::slices
