// The upload and download limits of piece transfers, and the work tokens that
// bound how many pieces are streamed at once. Both are safe for concurrent
// use and shared by every stream of a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "p2p/common/config/config.h"
#include "platform/ratelimit/leaky_bucket.h"

namespace zv::p2p::common::throttle {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // Waits until `kb_count` KiB may pass; returns at once without a limit.
  virtual void Use(std::int64_t kb_count) = 0;
};

// `kb_per_second` KiB per second, evenly spaced, no burst; 0 or less is
// unlimited.
std::shared_ptr<RateLimiter> NewRateLimiter(
    std::int64_t kb_per_second,
    std::shared_ptr<zv::platform::ratelimit::PacingClock> clock = zv::platform::ratelimit::SystemPacingClock());

// A fixed number of tokens that are taken without waiting.
class WorkToken {
 public:
  explicit WorkToken(std::int64_t capacity);
  // Takes a token and returns true; false at once when none is free.
  bool ImmediatelyGet();
  // Puts a token back unless all are already in.
  void Return();
  std::int64_t Capacity() const { return capacity_; }

 private:
  const std::int64_t capacity_;
  std::atomic<std::int64_t> free_;
};

// Capacity GetMaximumPeersToServe().
std::shared_ptr<WorkToken> NewWorkToken(const config::CommonConfig& cfg);

}  // namespace zv::p2p::common::throttle
