// A fixed set of worker threads running tasks now or at a time of a clock,
// with a bounded queue; the clock can be replaced in tests.
//
// Safe to use from any thread. The destructor (or Stop) runs no further
// tasks and joins every thread; tasks still queued are dropped. A lone
// worker takes every task due at once, so that a burst from other threads
// costs one lock of the queue per batch on its side, not one per task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::platform::graphql {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Waits on `cv` (whose mutex `lk` holds) until `when` on this clock or a
  // notification; may return early, callers re-check.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point when) const = 0;
};

// The steady clock of the system.
class SystemClock : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point when) const override {
    cv.wait_until(lk, when);
  }
  static std::shared_ptr<const Clock> Shared();
};

// A clock that moves only when told to (tests).
class ManualClock : public Clock {
 public:
  time_point Now() const override;
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point when) const override;
  void Advance(std::chrono::steady_clock::duration d);

 private:
  mutable std::mutex mu_;
  time_point now_{};
};

class TaskPool {
 public:
  // `threads` workers (at least one); at most `max_queued` waiting tasks.
  explicit TaskPool(std::size_t threads, std::size_t max_queued = 100000,
                    std::shared_ptr<const Clock> clock = SystemClock::Shared());
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `fn` to run as soon as a worker is free. False when the queue is
  // full or the pool stopped; `fn` is then not run.
  bool Run(std::function<void()> fn);
  // Queues `fn` to run once the clock reaches `when`.
  bool RunAt(Clock::time_point when, std::function<void()> fn);
  // Stops and joins the workers; idempotent. Must not be called by a task.
  void Stop();

  const Clock& clock() const { return *clock_; }

 private:
  void Loop();
  // Runs the tasks due now that this worker takes; `lk` is released meanwhile.
  void RunReady(std::unique_lock<std::mutex>& lk);

  std::shared_ptr<const Clock> clock_;
  std::size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Tasks to run now, first come first, apart from the timed ones: a queued
  // task costs no tree node and no search under the lock.
  std::deque<std::function<void()>> ready_;                       // guarded by mu_
  std::multimap<Clock::time_point, std::function<void()>> timed_;  // guarded by mu_
  std::size_t idle_ = 0;                                           // guarded by mu_: workers waiting
  std::atomic<bool> stopped_{false};  // set under mu_; read between the tasks of a batch
  const std::size_t workers_;
  std::vector<std::thread> threads_;
};

}  // namespace zv::platform::graphql
