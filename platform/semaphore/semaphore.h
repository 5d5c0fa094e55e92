// Weighted: a counting semaphore whose acquisitions may take several units at
// once. Waiters are served first come, first served, so a large request is not
// starved by a stream of small ones.
//
// Waiting ends when the units are granted, the context ends, or the call's own
// time-out passes, whichever comes first. Safe for concurrent use by any
// number of threads; the object must outlive every call on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::platform::semaphore {

class Weighted {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    kAcquired,
    kCanceled,  // the context ended first
    kTimedOut,  // the call's own time-out passed first
    kTooLarge,  // more units than the capacity: never grantable
  };

  // A semaphore with `capacity` units, all free. A capacity below 0 counts as 0.
  explicit Weighted(std::int64_t capacity);
  Weighted(const Weighted&) = delete;
  Weighted& operator=(const Weighted&) = delete;

  // Takes `n` units, waiting until they are free or `ctx` ends. Returns
  // Ok, the context's error, or an error for more than the capacity.
  Status Acquire(const Context& ctx, std::int64_t n = 1);
  // Takes `n` units, waiting at most `timeout` and no longer than `ctx` runs.
  // When several of the events happen together any one may decide.
  Outcome AcquireFor(const Context& ctx, std::int64_t n, Clock::duration timeout);
  // Takes `n` units when they are free now and nobody waits before us.
  bool TryAcquire(std::int64_t n = 1);
  // Gives back `n` units. Giving back more than is held is a caller bug and
  // throws std::logic_error; the count is left unchanged then.
  void Release(std::int64_t n = 1);

  // Units free at this moment.
  std::int64_t Available() const;
  std::int64_t Capacity() const { return capacity_; }

 private:
  struct Waiter {
    std::int64_t n;
    bool granted = false;
  };
  Outcome Wait(const Context& ctx, std::int64_t n, std::optional<Clock::time_point> until);
  // Grants units to the waiters at the front while they fit. Holds mu_.
  void GrantLocked();

  const std::int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t available_;      // guarded by mu_
  std::list<Waiter*> waiters_;  // guarded by mu_; each lives on its caller's stack
};

}  // namespace zv::platform::semaphore
