#include "platform/lock/spin_park_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testing/sync.h"

namespace zv::platform::lock {
namespace {

TEST(SpinParkMutexTest, TryLockFailsWhileHeld) {
  SpinParkMutex mu;
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// Many more threads than cores, with and without spinning, one spinner or
// several: no increment is lost, no two threads are inside at once, and
// nobody sleeps forever (the test would hang).
TEST(SpinParkMutexTest, ExcludesUnderContention) {
  struct Case {
    int spins;
    int spinners;
  };
  for (Case c : {Case{0, 2}, Case{1, 1}, Case{1000, 1}, Case{1000, 2}, Case{100, 64}}) {
    SCOPED_TRACE(::testing::Message() << "spins " << c.spins << " spinners " << c.spinners);
    SpinParkMutex mu(c.spins, c.spinners);
    constexpr int kThreads = 32;
    constexpr int kRounds = 20000;
    std::int64_t counter = 0;  // guarded by mu
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          std::lock_guard lock(mu);
          if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlap = true;
          ++counter;
          inside.fetch_sub(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(counter, std::int64_t{kThreads} * kRounds);
  }
}

// Waiters queued behind a held lock, nearly all of them asleep: each unlock
// must wake the next one, and those woken must keep the word marked for the
// ones still asleep. With long spins a spinner is nearly always there when
// the lock is let go, so the unlock wakes nobody and the spinner that takes
// the lock must leave it marked (a lost wake-up hangs the test).
TEST(SpinParkMutexTest, SleepersAreWokenOneByOne) {
  struct Case {
    int spins;
    int spinners;
  };
  for (Case c : {Case{1, 1}, Case{100000, 1}, Case{100000, 2}}) {
    SCOPED_TRACE(::testing::Message() << "spins " << c.spins << " spinners " << c.spinners);
    SpinParkMutex mu(c.spins, c.spinners);
    constexpr int kThreads = 8;
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    mu.lock();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        started.fetch_add(1);
        for (int i = 0; i < 200; ++i) {
          std::lock_guard lock(mu);
          std::this_thread::yield();  // hold a while, so the others fall asleep
        }
        done.fetch_add(1);
      });
    }
    EXPECT_TRUE(platform::testing::Eventually([&] { return started.load() == kThreads; }));
    mu.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), kThreads);
  }
}

}  // namespace
}  // namespace zv::platform::lock
