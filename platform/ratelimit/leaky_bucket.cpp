#include "platform/ratelimit/leaky_bucket.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace zv::platform::ratelimit {
namespace {

class SystemClock final : public PacingClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint when) override { std::this_thread::sleep_until(when); }
};

std::chrono::nanoseconds IntervalOf(double per_second) {
  if (!(per_second > 0)) return std::chrono::nanoseconds(0);
  double ns = 1e9 / per_second;
  // Below one grant per ~292 years the interval no longer fits; treat as stalled-slow.
  ns = std::min(ns, 9.0e18);
  return std::chrono::nanoseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(ns))));
}

}  // namespace

std::shared_ptr<PacingClock> SystemPacingClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

LeakyBucket::LeakyBucket(double per_second, std::shared_ptr<PacingClock> clock)
    : interval_(IntervalOf(per_second)), clock_(std::move(clock)) {}

PacingClock::TimePoint LeakyBucket::Acquire() { return Acquire(1); }

PacingClock::TimePoint LeakyBucket::Acquire(std::int64_t n) {
  if (Unlimited() || n <= 0) return clock_->Now();
  PacingClock::TimePoint last;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_->Now();
    // Idle time builds no reserve: a late caller starts a new spacing from now.
    const auto first = started_ ? std::max(now, next_) : now;
    started_ = true;
    last = first + interval_ * (n - 1);
    next_ = last + interval_;
  }
  clock_->SleepUntil(last);
  return last;
}

}  // namespace zv::platform::ratelimit
