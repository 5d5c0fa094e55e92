// TokenBucket: a rate limiter that allows bursts. The bucket holds up to
// `burst` tokens, starts full and refills at `rate` tokens per second; each
// use takes one token. A negative rate switches limiting off.
//
// Reserve does not sleep: it takes a token now (the balance may go below
// zero) and says how long the caller must wait before using it, so that a
// caller can wait on a timer of its own that a context can cancel. Safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/core/result.h"
#include "platform/ratelimit/leaky_bucket.h"

namespace zv::platform::ratelimit {

class TokenBucket {
 public:
  TokenBucket(double rate, std::int64_t burst, std::shared_ptr<PacingClock> clock = SystemPacingClock());

  // Takes one token and returns the wait before it is due (0 when a token is
  // there). Fails, taking nothing, when no token can ever be served: a burst
  // below 1 while limiting is on, or an empty bucket that never refills
  // (rate 0).
  Result<std::chrono::nanoseconds> Reserve();

  // True when every Reserve succeeds at once.
  bool Unlimited() const { return rate_ < 0; }

 private:
  const double rate_;
  const double burst_;
  const std::shared_ptr<PacingClock> clock_;
  std::mutex mu_;
  double tokens_;                  // GUARDED_BY(mu_); below 0 when reserved ahead
  PacingClock::TimePoint last_;    // GUARDED_BY(mu_): when tokens_ was brought up to date
};

}  // namespace zv::platform::ratelimit
