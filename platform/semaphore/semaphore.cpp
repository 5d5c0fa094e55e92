#include "platform/semaphore/semaphore.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

namespace zv::platform::semaphore {

Weighted::Weighted(std::int64_t capacity) : capacity_(std::max<std::int64_t>(capacity, 0)), available_(capacity_) {}

std::int64_t Weighted::Available() const {
  std::lock_guard lock(mu_);
  return available_;
}

bool Weighted::TryAcquire(std::int64_t n) {
  std::lock_guard lock(mu_);
  if (n < 0 || n > available_ || !waiters_.empty()) return false;
  available_ -= n;
  return true;
}

void Weighted::Release(std::int64_t n) {
  {
    std::lock_guard lock(mu_);
    if (n < 0 || available_ + n > capacity_) throw std::logic_error("semaphore: released more than held");
    available_ += n;
    GrantLocked();
  }
  cv_.notify_all();
}

void Weighted::GrantLocked() {
  while (!waiters_.empty() && waiters_.front()->n <= available_) {
    available_ -= waiters_.front()->n;
    waiters_.front()->granted = true;
    waiters_.pop_front();
  }
}

Status Weighted::Acquire(const Context& ctx, std::int64_t n) {
  switch (Wait(ctx, n, std::nullopt)) {
    case Outcome::kAcquired: return Ok();
    case Outcome::kTooLarge: return Fail(Error("semaphore: more units asked than the capacity", ErrorKind::kInvalidArgument));
    case Outcome::kCanceled:
    case Outcome::kTimedOut: break;
  }
  return Fail(ctx.Err().value_or(ContextCanceled()));
}

Weighted::Outcome Weighted::AcquireFor(const Context& ctx, std::int64_t n, Clock::duration timeout) {
  return Wait(ctx, n, Clock::now() + timeout);
}

Weighted::Outcome Weighted::Wait(const Context& ctx, std::int64_t n, std::optional<Clock::time_point> until) {
  if (n < 0 || n > capacity_) return Outcome::kTooLarge;
  if (TryAcquire(n)) return Outcome::kAcquired;
  if (ctx.Done()) return Outcome::kCanceled;
  // The callback only raises a flag and wakes the waiters: Context may run it
  // inline from any call on the context, so it must not assume who holds mu_.
  // It is registered before mu_ is taken, as it runs at once when the context
  // has just ended.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ContextCallback on_done = ctx.OnDone([this, ended] {
    ended->store(true);
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::optional<Clock::time_point> ctx_deadline = ctx.Deadline();
  std::optional<Clock::time_point> wake = until;
  if (ctx_deadline && (!wake || *ctx_deadline < *wake)) wake = ctx_deadline;

  std::unique_lock lock(mu_);
  Waiter me{n};
  if (waiters_.empty() && n <= available_) {
    available_ -= n;
    return Outcome::kAcquired;
  }
  auto it = waiters_.insert(waiters_.end(), &me);
  Outcome out = Outcome::kAcquired;
  while (!me.granted) {
    Clock::time_point now = Clock::now();
    if (ended->load() || (ctx_deadline && now >= *ctx_deadline)) {
      out = Outcome::kCanceled;
      break;
    }
    if (until && now >= *until) {
      out = Outcome::kTimedOut;
      break;
    }
    if (wake) {
      cv_.wait_until(lock, *wake);
    } else {
      cv_.wait(lock);
    }
  }
  if (me.granted) return Outcome::kAcquired;
  bool was_front = it == waiters_.begin();
  waiters_.erase(it);
  // Leaving the front may let the next waiters in.
  if (was_front) {
    GrantLocked();
    lock.unlock();
    cv_.notify_all();
  }
  return out;
}

}  // namespace zv::platform::semaphore
