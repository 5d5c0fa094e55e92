#include "platform/ratelimit/token_bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::platform::ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucketTest, StartsFullThenSpacesTokensAtTheRate) {
  auto clock = std::make_shared<ManualPacingClock>();
  TokenBucket bucket(1000, 3, clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*bucket.Reserve(), 0ns) << i;
  EXPECT_EQ(*bucket.Reserve(), 1ms);
  EXPECT_EQ(*bucket.Reserve(), 2ms);
  clock->Advance(2ms);  // the two reserved ahead are now paid for
  EXPECT_EQ(*bucket.Reserve(), 1ms);
  clock->Advance(1s);  // idle time refills up to the burst only
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*bucket.Reserve(), 0ns) << i;
  EXPECT_EQ(*bucket.Reserve(), 1ms);
}

TEST(TokenBucketTest, BucketsThatCanNeverServeFail) {
  struct Case {
    const char* name;
    double rate;
    std::int64_t burst;
    int served;  // before the first failure
  };
  const Case cases[] = {
      {"burst 0", 1000, 0, 0},
      {"negative burst", 10, -1, 0},
      {"rate 0 serves its burst, then fails", 0, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket bucket(c.rate, c.burst, std::make_shared<ManualPacingClock>());
    for (int i = 0; i < c.served; ++i) ASSERT_TRUE(bucket.Reserve());
    EXPECT_FALSE(bucket.Reserve());
    EXPECT_FALSE(bucket.Reserve());  // a failure takes nothing and stays a failure
  }
}

TEST(TokenBucketTest, NegativeRateIsUnlimitedWhateverTheBurst) {
  TokenBucket bucket(-1, 0, std::make_shared<ManualPacingClock>());
  EXPECT_TRUE(bucket.Unlimited());
  for (int i = 0; i < 100'000; ++i) ASSERT_EQ(*bucket.Reserve(), 0ns);
}

TEST(TokenBucketTest, ConcurrentReservationsShareTheRate) {
  auto clock = std::make_shared<ManualPacingClock>();
  TokenBucket bucket(100, 10, clock);
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto w = bucket.Reserve();
        std::lock_guard lock(mu);
        waits.push_back(*w);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(waits.begin(), waits.end());
  ASSERT_EQ(waits.size(), 100u);
  EXPECT_EQ(waits[9], 0ns);
  EXPECT_EQ(waits[10], 10ms);
  EXPECT_EQ(waits.back(), 900ms);  // 90 tokens ahead at 100/s
}

}  // namespace
}  // namespace zv::platform::ratelimit
