#include "platform/semaphore/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/testing/sync.h"

namespace zv::platform::semaphore {
namespace {

using namespace std::chrono_literals;
using Outcome = Weighted::Outcome;

// Generous: the machine is shared.
constexpr auto kLong = 60s;

TEST(WeightedTest, TryAcquireCountsUnits) {
  Weighted s(3);
  EXPECT_TRUE(s.TryAcquire(2));
  EXPECT_FALSE(s.TryAcquire(2));
  EXPECT_TRUE(s.TryAcquire(1));
  EXPECT_FALSE(s.TryAcquire(1));
  EXPECT_EQ(s.Available(), 0);
  s.Release(3);
  EXPECT_EQ(s.Available(), 3);
  EXPECT_THROW(s.Release(1), std::logic_error);
  EXPECT_EQ(s.Available(), 3);
  EXPECT_FALSE(s.TryAcquire(-1));
}

TEST(WeightedTest, WaitEndings) {
  struct Case {
    const char* name;
    bool cancel_first;
    std::chrono::milliseconds ctx_timeout;  // 0: none
    std::chrono::milliseconds timeout;
    std::int64_t n;
    Outcome want;
  };
  const Case cases[] = {
      {"own time-out", false, 0ms, 100ms, 1, Outcome::kTimedOut},
      {"context already cancelled", true, 0ms, 60000ms, 1, Outcome::kCanceled},
      {"context deadline first", false, 100ms, 60000ms, 1, Outcome::kCanceled},
      {"more than the capacity", false, 0ms, 60000ms, 3, Outcome::kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Weighted s(2);
    ASSERT_TRUE(s.TryAcquire(2));
    Context ctx = Context::Background();
    CancelFunc cancel = [] {};
    if (c.ctx_timeout > 0ms) {
      std::tie(ctx, cancel) = WithTimeout(ctx, c.ctx_timeout);
    } else {
      std::tie(ctx, cancel) = WithCancel(ctx);
    }
    if (c.cancel_first) cancel();
    EXPECT_EQ(s.AcquireFor(ctx, c.n, c.timeout), c.want);
    EXPECT_EQ(s.Available(), 0);
    s.Release(2);
    // A waiter that gave up leaves nothing queued behind it.
    EXPECT_TRUE(s.TryAcquire(2));
    cancel();
  }
}

TEST(WeightedTest, CancelWakesAWaiter) {
  Weighted s(1);
  ASSERT_TRUE(s.TryAcquire());
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return s.AcquireFor(c, 1, kLong); });
  cancel();
  ASSERT_EQ(waiter.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(waiter.get(), Outcome::kCanceled);
  auto err = s.Acquire(ctx);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(ErrorKind::kCanceled));
}

TEST(WeightedTest, ReleaseWakesWaiterFirstComeFirstServed) {
  Weighted s(2);
  ASSERT_TRUE(s.TryAcquire(2));
  std::atomic<bool> started{false};
  auto big = std::async(std::launch::async, [&] {
    started = true;
    return s.AcquireFor(Context::Background(), 2, kLong);
  });
  // Wait until the big waiter is queued: a small TryAcquire then fails even
  // with a unit free.
  EXPECT_TRUE(platform::testing::Eventually([&] { return started.load(); }));
  auto deadline = std::chrono::steady_clock::now() + kLong;
  s.Release(1);
  bool blocked = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!s.TryAcquire(1)) {
      blocked = true;  // the free unit is kept for the waiter ahead
      break;
    }
    s.Release(1);
    std::this_thread::yield();
  }
  EXPECT_TRUE(blocked);
  s.Release(1);
  ASSERT_EQ(big.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(big.get(), Outcome::kAcquired);
  EXPECT_EQ(s.Available(), 0);
  s.Release(2);
  EXPECT_EQ(s.Available(), 2);
}

TEST(WeightedTest, ManyThreadsGiveEveryUnitBack) {
  Weighted s(3);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::int64_t n = 1 + (t + i) % 2;
        if (t % 2 == 0 ? s.Acquire(Context::Background(), n).has_value() : s.TryAcquire(n)) {
          int now = inside.fetch_add(static_cast<int>(n)) + static_cast<int>(n);
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {}
          inside.fetch_sub(static_cast<int>(n));
          s.Release(n);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.Available(), 3);
  EXPECT_LE(most.load(), 3);
}

}  // namespace
}  // namespace zv::platform::semaphore
