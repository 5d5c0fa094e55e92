#include "metadata/util/jobs/clock.h"

#include <algorithm>

namespace zv::metadata::util::jobs {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint when,
                 const std::function<bool()>& wake) override {
    return cv.wait_until(lock, when, wake);
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() { return std::make_shared<SteadyClock>(); }

FakeClock::FakeClock() : now_ns_(std::chrono::steady_clock::now().time_since_epoch().count()) {}

Clock::TimePoint FakeClock::Now() const {
  return TimePoint(std::chrono::nanoseconds(now_ns_.load()));
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint when,
                          const std::function<bool()>& wake) {
  // Registration happens without the caller's lock: Advance holds mu_ while
  // it takes each waiter's lock, so the order is always mu_ first.
  Waiter self{lock.mutex(), &cv};
  lock.unlock();
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.push_back(&self);
    ++sleeps_;
  }
  changed_.notify_all();
  lock.lock();
  cv.wait(lock, [&] { return wake() || Now() >= when; });
  const bool woken = wake();
  lock.unlock();
  {
    std::lock_guard<std::mutex> g(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  }
  changed_.notify_all();
  lock.lock();
  return woken;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  now_ns_.fetch_add(d.count());
  std::lock_guard<std::mutex> g(mu_);
  for (Waiter* w : waiters_) {
    std::lock_guard<std::mutex> wg(*w->mu);
    w->cv->notify_all();
  }
}

bool FakeClock::WaitForWaiters(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  return changed_.wait_for(g, timeout, [&] { return waiters_.size() >= n; });
}

bool FakeClock::WaitForSleeps(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(mu_);
  return changed_.wait_for(g, timeout, [&] { return sleeps_ >= n; });
}

std::size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_.size();
}

}  // namespace zv::metadata::util::jobs
