#include "platform/ratelimit/leaky_bucket.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zv::platform::ratelimit {
namespace {

using namespace std::chrono_literals;

using ManualClock = ManualPacingClock;

TEST(LeakyBucket, SpacesGrantsEvenlyWithoutBurst) {
  auto clock = std::make_shared<ManualClock>();
  LeakyBucket bucket(4, clock);
  const auto t0 = clock->Now();
  std::vector<std::chrono::nanoseconds> at;
  for (int i = 0; i < 5; ++i) at.push_back(bucket.Acquire() - t0);
  EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{0ms, 250ms, 500ms, 750ms, 1000ms}));
}

TEST(LeakyBucket, IdleTimeBuildsNoReserve) {
  auto clock = std::make_shared<ManualClock>();
  LeakyBucket bucket(10, clock);
  bucket.Acquire();
  clock->Advance(5s);
  const auto a = bucket.Acquire();
  const auto b = bucket.Acquire();
  EXPECT_EQ(a, clock->Now() - 100ms);
  EXPECT_EQ(b - a, 100ms);  // after a pause, the second permit still waits its turn
}

TEST(LeakyBucket, ZeroOrNegativeRateNeverWaits) {
  for (double rate : {0.0, -5.0}) {
    auto clock = std::make_shared<ManualClock>();
    LeakyBucket bucket(rate, clock);
    EXPECT_TRUE(bucket.Unlimited());
    const auto t0 = clock->Now();
    for (int i = 0; i < 100; ++i) bucket.Acquire();
    EXPECT_EQ(clock->Now(), t0);
  }
}

TEST(LeakyBucket, ConcurrentCallersShareTheRate) {
  auto clock = std::make_shared<ManualClock>();
  LeakyBucket bucket(1000, clock);
  const auto t0 = clock->Now();
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<PacingClock::TimePoint> grants;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto g = bucket.Acquire();
        std::lock_guard l(mu);
        grants.push_back(g);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(grants.begin(), grants.end());
  ASSERT_EQ(grants.size(), 200u);
  for (size_t i = 0; i < grants.size(); ++i) EXPECT_EQ(grants[i] - t0, std::chrono::milliseconds(i));
}

// A clock whose sleeps wake late, as a loaded machine's do.
class LateClock final : public PacingClock {
 public:
  TimePoint Now() override { return clock_.Now(); }
  void SleepUntil(TimePoint when) override {
    clock_.SleepUntil(when);
    clock_.Advance(50us);
  }

 private:
  ManualPacingClock clock_;
};

// At rates whose spacing is shorter than a late wake-up, permits taken one
// by one fall behind; taken together they keep the rate.
TEST(LeakyBucket, ManyPermitsAtOnceKeepTheRateDespiteLateWakeUps) {
  auto one_by_one = std::make_shared<LateClock>();
  LeakyBucket single(100000, one_by_one);  // one permit every 10 us
  const auto t0 = one_by_one->Now();
  for (int i = 0; i < 1000; ++i) single.Acquire();
  EXPECT_GT(one_by_one->Now() - t0, 40ms);  // every late wake-up delays the next permit

  auto batched = std::make_shared<LateClock>();
  LeakyBucket bucket(100000, batched);
  const auto b0 = batched->Now();
  EXPECT_EQ(bucket.Acquire(250) - b0, 2490us);
  for (int i = 0; i < 3; ++i) bucket.Acquire(250);
  EXPECT_GE(batched->Now() - b0, 9990us);
  EXPECT_LT(batched->Now() - b0, 10300us);
  EXPECT_EQ(bucket.Acquire(0), batched->Now());
}

}  // namespace
}  // namespace zv::platform::ratelimit
