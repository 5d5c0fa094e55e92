// The clock that jobs and retries wait on: the real one, or a fake one that
// tests move forward by hand so that nothing sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zv::metadata::util::jobs {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Blocks until `when` has come or `wake()` is true, and returns wake().
  // The caller holds `lock`; `wake` is evaluated under it and re-checked
  // whenever `cv` is notified. Safe from any thread.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint when,
                         const std::function<bool()>& wake) = 0;
};

// The steady clock.
std::shared_ptr<Clock> RealClock();

// A clock that stands still until Advance. Safe from any thread.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint when,
                 const std::function<bool()>& wake) override;

  // Moves the time forward and wakes every waiter.
  void Advance(std::chrono::nanoseconds d);
  // Waits (in real time, up to `timeout`) until `n` callers are inside
  // WaitUntil; returns whether they are.
  bool WaitForWaiters(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The number of callers inside WaitUntil now.
  std::size_t Waiters() const;
  // Waits (in real time, up to `timeout`) until WaitUntil has been entered
  // `n` times in all; returns whether it has. Unlike Waiters, a count that
  // never goes back lets a test step through sleeps one at a time.
  bool WaitForSleeps(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  std::atomic<std::int64_t> now_ns_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Waiter*> waiters_;  // guarded by mu_
  std::size_t sleeps_ = 0;        // guarded by mu_
};

}  // namespace zv::metadata::util::jobs
