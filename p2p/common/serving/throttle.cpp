#include "p2p/common/serving/throttle.h"

#include <algorithm>

namespace zv::p2p::common::throttle {
namespace {

class Limiter final : public RateLimiter {
 public:
  Limiter(std::int64_t limit, std::shared_ptr<zv::platform::ratelimit::PacingClock> clock)
      : limit_(limit), bucket_(static_cast<double>(limit), std::move(clock)) {}
  void Use(std::int64_t kb_count) override {
    if (limit_ <= 0) return;
    bucket_.Acquire(kb_count);
  }

 private:
  const std::int64_t limit_;
  zv::platform::ratelimit::LeakyBucket bucket_;
};

}  // namespace

std::shared_ptr<RateLimiter> NewRateLimiter(std::int64_t kb_per_second,
                                            std::shared_ptr<zv::platform::ratelimit::PacingClock> clock) {
  return std::make_shared<Limiter>(kb_per_second, std::move(clock));
}

WorkToken::WorkToken(std::int64_t capacity) : capacity_(std::max<std::int64_t>(0, capacity)), free_(capacity_) {}

bool WorkToken::ImmediatelyGet() {
  auto n = free_.load();
  while (n > 0) {
    if (free_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void WorkToken::Return() {
  auto n = free_.load();
  while (n < capacity_) {
    if (free_.compare_exchange_weak(n, n + 1)) return;
  }
}

std::shared_ptr<WorkToken> NewWorkToken(const config::CommonConfig& cfg) {
  return std::make_shared<WorkToken>(cfg.GetMaximumPeersToServe());
}

}  // namespace zv::p2p::common::throttle
