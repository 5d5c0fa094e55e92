#include "wrenbox/lru/lru.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::wrenbox::lru {
namespace {

TEST(LruTest, TheLeastRecentlyUsedEntryGoesFirst) {
  Cache<int> c(2);
  c.Add("A", 1);
  c.Add("B", 2);
  ASSERT_EQ(c.Get("A"), 1);
  c.Add("C", 3);
  EXPECT_EQ(c.Get("B"), std::nullopt);
  EXPECT_EQ(c.Get("A"), 1);
  EXPECT_EQ(c.Get("C"), 3);
  EXPECT_EQ(c.Len(), 2u);
}

TEST(LruTest, ExpiryCountsFromTheStoreAndReadsDoNotExtendIt) {
  std::int64_t now = 1'000'000;
  Cache<std::string> c(0, {WithExpiry<std::string>(std::chrono::seconds(300)),
                           WithClock<std::string>([&] { return now; })});
  c.Add("k", "v");
  now += 300'000;
  EXPECT_EQ(c.Get("k"), "v");
  now += 1;
  EXPECT_EQ(c.Get("k"), std::nullopt);
  EXPECT_EQ(c.Len(), 0u);
  // Add of a present key renews its time.
  c.Add("k", "v1");
  now += 200'000;
  c.Add("k", "v2");
  now += 200'000;
  EXPECT_EQ(c.Get("k"), "v2");
}

TEST(LruTest, UpdateRemoveAndEviction) {
  std::vector<std::string> evicted;
  Cache<int> c(0, {WithOnEvicted<int>([&](const std::string& k, const int&) { evicted.push_back(k); })});
  c.UpdateElement("missing", 1);
  EXPECT_EQ(c.Len(), 0u);
  c.Add("a", 1);
  c.Add("b", 2);
  c.Add("c", 3);
  c.UpdateElement("a", 10);
  c.RemoveOldest();  // "a": an update does not move it
  c.Remove("c");
  c.Remove("nothing");
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "c"}));
  c.Clear();
  EXPECT_EQ(evicted.back(), "b");
  EXPECT_EQ(c.Len(), 0u);
}

}  // namespace
}  // namespace zv::wrenbox::lru
