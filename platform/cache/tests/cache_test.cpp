#include "platform/cache/cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zv::platform::cache {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Clock fn() {
    return [this] { return now; };
  }
};

TEST(ExpiringCacheTest, EntriesEndAfterTheirOwnLifetime) {
  FakeClock clock;
  ExpiringCache<std::string, bool> c({.default_lifetime = 60s, .sweep_interval = 60s, .clock = clock.fn()});
  c.Set("default", true);
  c.SetFor("short", false, 10s);
  c.SetFor("none", true, 0s);
  c.SetFor("negative", true, -1s);
  EXPECT_EQ(c.Get("default"), true);
  EXPECT_EQ(c.Get("short"), false);
  EXPECT_EQ(c.Get("none"), std::nullopt);
  EXPECT_EQ(c.Get("negative"), std::nullopt);
  clock.now += 10s;
  EXPECT_EQ(c.Get("short"), std::nullopt) << "an entry at its end is not served";
  EXPECT_EQ(c.Get("default"), true);
  clock.now += 50s;
  EXPECT_EQ(c.Get("default"), std::nullopt);
}

TEST(ExpiringCacheTest, AnEntryWithoutExpiryOutlivesSweepsUntilReplaced) {
  FakeClock clock;
  ExpiringCache<std::string, int> c({.default_lifetime = 5s, .sweep_interval = 1s, .clock = clock.fn()});
  c.SetWithoutExpiry("count", 7);
  c.Set("other", 1);
  clock.now += std::chrono::hours(24 * 365 * 100);
  c.Set("later", 2);  // sweeps everything that has ended
  EXPECT_EQ(c.Get("count"), 7);
  EXPECT_EQ(c.Get("other"), std::nullopt);
  c.SetFor("count", 8, 5s);
  clock.now += 5s;
  EXPECT_EQ(c.Get("count"), std::nullopt) << "a timed value replaces one without expiry";
}

TEST(ExpiringCacheTest, WritesSweepExpiredEntriesOncePerInterval) {
  FakeClock clock;
  ExpiringCache<int, int> c({.default_lifetime = 5s, .sweep_interval = 30s, .clock = clock.fn()});
  for (int i = 0; i < 10; ++i) c.Set(i, i);
  clock.now += 10s;
  c.Set(100, 1);
  EXPECT_EQ(c.Size(), 11u) << "no sweep before the interval";
  clock.now += 20s;
  c.Set(101, 1);
  EXPECT_EQ(c.Size(), 1u);
}

TEST(ExpiringCacheTest, AFullCacheDropsTheEntryClosestToItsEnd) {
  FakeClock clock;
  ExpiringCache<int, int> c({.default_lifetime = 60s, .sweep_interval = 1h, .max_entries = 3, .clock = clock.fn()});
  c.SetFor(1, 1, 50s);
  c.SetFor(2, 2, 10s);
  c.SetFor(3, 3, 30s);
  c.SetFor(4, 4, 40s);
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_EQ(c.Get(2), std::nullopt);
  EXPECT_EQ(c.Get(1), 1);
  c.SetFor(1, 10, 5s);  // replacing keeps the bound
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_EQ(c.Get(1), 10);
}

TEST(ExpiringCacheTest, ConcurrentWritersStayWithinTheBound) {
  ExpiringCache<int, int> c({.max_entries = 64, .clock = {}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 2000; ++i) {
        c.Set(t * 10000 + i, i);
        (void)c.Get(t * 10000 + i / 2);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(c.Size(), 64u);
}

}  // namespace
}  // namespace zv::platform::cache
