// LeakyBucket: a permit source that grants a fixed number of permits per
// second, evenly spaced and without bursts. The first permit is granted at
// once; each further one no earlier than 1/rate seconds after the previous
// grant. Time in which nobody asked builds up no reserve.
//
// Safe for concurrent use: grants are serialised, so concurrent callers share
// the rate. Each Acquire blocks only its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zv::platform::ratelimit {

// The clock and the wait of a limiter; tests inject a manual one.
class PacingClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~PacingClock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until `when` (returns at once when it has passed).
  virtual void SleepUntil(TimePoint when) = 0;
};

// The steady clock and a real sleep.
std::shared_ptr<PacingClock> SystemPacingClock();

// A clock that moves only when a caller sleeps (or Advance is called), so
// that tests see exact waits without sleeping.
class ManualPacingClock final : public PacingClock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void SleepUntil(TimePoint when) override {
    std::lock_guard lock(mu_);
    if (when > now_) now_ = when;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  TimePoint now_{};  // GUARDED_BY(mu_)
};

class LeakyBucket {
 public:
  // `per_second` permits per second; 0 or less grants every permit at once.
  explicit LeakyBucket(double per_second,
                       std::shared_ptr<PacingClock> clock = SystemPacingClock());

  // Takes one permit, waiting for its turn. Returns the moment it was granted.
  PacingClock::TimePoint Acquire();
  // Takes `n` permits (none when `n` is 0 or less) one after the other,
  // with a single wait for the last: a late wake-up between them pushes
  // none of the later ones back. Returns the last permit's grant.
  PacingClock::TimePoint Acquire(std::int64_t n);

  // True when the bucket grants without waiting.
  bool Unlimited() const { return interval_.count() <= 0; }

 private:
  const std::chrono::nanoseconds interval_;
  const std::shared_ptr<PacingClock> clock_;
  std::mutex mu_;
  PacingClock::TimePoint next_;  // GUARDED_BY(mu_): the earliest next grant
  bool started_ = false;         // GUARDED_BY(mu_)
};

}  // namespace zv::platform::ratelimit
