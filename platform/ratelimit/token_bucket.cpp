#include "platform/ratelimit/token_bucket.h"

#include <algorithm>
#include <cmath>

#include "platform/format/format.h"

namespace zv::platform::ratelimit {

TokenBucket::TokenBucket(double rate, std::int64_t burst, std::shared_ptr<PacingClock> clock)
    : rate_(std::isnan(rate) ? 0 : rate),
      burst_(static_cast<double>(burst)),
      clock_(std::move(clock)),
      tokens_(static_cast<double>(std::max<std::int64_t>(burst, 0))),
      last_(clock_->Now()) {}

Result<std::chrono::nanoseconds> TokenBucket::Reserve() {
  if (Unlimited()) return std::chrono::nanoseconds(0);
  if (burst_ < 1) {
    return Fail(Error(zv::format::Sprintf("rate: Wait(n=1) exceeds limiter's burst %d", static_cast<std::int64_t>(burst_)),
                      ErrorKind::kUnavailable));
  }
  std::lock_guard lock(mu_);
  const auto now = clock_->Now();
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return std::chrono::nanoseconds(0);
  }
  // A bucket that never refills cannot serve what is not there.
  if (!(rate_ > 0)) return Fail(Error("rate: Wait(n=1) would exceed the limit forever", ErrorKind::kUnavailable));
  tokens_ -= 1;
  const double seconds = std::min(-tokens_ / rate_, 9.0e9);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::ceil(seconds * 1e9)));
}

}  // namespace zv::platform::ratelimit
