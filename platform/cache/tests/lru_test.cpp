#include "platform/cache/lru.h"

#include <gtest/gtest.h>

#include <string>

namespace zv::platform::cache {
namespace {

TEST(LruTest, EvictsTheLeastRecentlyUsed) {
  Lru<std::string, int> c(2);
  c.Add("a", 1);
  c.Add("b", 2);
  ASSERT_EQ(c.Get("a"), 1);  // "b" is now the oldest
  c.Add("c", 3);
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Get("c"), 3);
  EXPECT_EQ(c.Len(), 2u);
}

TEST(LruTest, AddingAPresentKeyReplacesAndRefreshes) {
  Lru<std::string, int> c(2);
  c.Add("a", 1);
  c.Add("b", 2);
  c.Add("a", 10);
  c.Add("c", 3);
  EXPECT_EQ(c.Get("a"), 10);
  EXPECT_FALSE(c.Get("b"));
  EXPECT_EQ(c.Len(), 2u);
}

TEST(LruTest, CapacityBelowOneHoldsOne) {
  Lru<int, int> c(0);
  c.Add(1, 1);
  c.Add(2, 2);
  EXPECT_EQ(c.Len(), 1u);
  EXPECT_EQ(c.Get(2), 2);
}

TEST(LruTest, RemoveAndOldest) {
  Lru<std::string, int> c(3);
  EXPECT_FALSE(c.Oldest());
  c.Add("a", 1);
  c.Add("b", 2);
  c.Add("c", 3);
  EXPECT_EQ(c.Oldest(), "a");
  ASSERT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Oldest(), "b");  // asking for the oldest is not a use
  EXPECT_EQ(c.Oldest(), "b");
  EXPECT_TRUE(c.Remove("b"));
  EXPECT_FALSE(c.Remove("b"));
  EXPECT_EQ(c.Oldest(), "c");
  EXPECT_EQ(c.Len(), 2u);
  c.Add("d", 4);
  c.Add("e", 5);  // over capacity: "c" goes
  EXPECT_FALSE(c.Get("c"));
  EXPECT_EQ(c.Len(), 3u);
}

}  // namespace
}  // namespace zv::platform::cache
