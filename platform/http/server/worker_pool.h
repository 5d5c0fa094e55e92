// A set of threads running queued jobs, with a bounded queue.
//
// The pool keeps `min_threads` threads and, when jobs wait while no thread
// has taken one for `grow_after` (every thread is held up, not merely busy),
// starts another, up to `max_threads`; a thread beyond the minimum that has
// found nothing to do for `idle_time` ends (and is joined by the pool). A
// watcher thread (only when the pool may grow) checks while jobs wait.
// Jobs are intrusive (no allocation per Submit). An idle worker sleeps on its
// own futex; Submit wakes the most recently idled one, whose CPU and cache are
// the likeliest to still be warm, and wakes nobody while a worker that was
// already woken has not yet taken a job. Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::platform::http::server_internal {

// One unit of work. The pool does not own it: Run() must release whatever
// keeps the job alive, and so must Discard() for a job that will never run.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void Run() = 0;

 private:
  friend class WorkerPool;
  PoolJob* next_ = nullptr;
};

class WorkerPool {
 public:
  struct Settings {
    std::size_t min_threads = 1;
    std::size_t max_threads = 1;  // raised to min_threads when smaller
    std::size_t max_queued = 1000;
    std::chrono::milliseconds idle_time{10'000};
    std::chrono::milliseconds grow_after{10};
  };
  // A fixed pool of `threads` threads.
  WorkerPool(std::size_t threads, std::size_t max_queued)
      : WorkerPool(Settings{threads, threads, max_queued, std::chrono::milliseconds(0), std::chrono::milliseconds(0)}) {}
  explicit WorkerPool(Settings settings);
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false (the job untouched) when the queue is full or the
  // pool is shut down.
  bool Submit(PoolJob* job);
  // Runs what is queued, then joins the threads. Idempotent.
  void Shutdown();
  // Threads alive now (for tests and figures).
  std::size_t Threads() const;

 private:
  struct Worker {
    std::atomic<int> wake{0};  // futex word: 1 once told to look at the queue
    std::thread thread;
  };

  void Loop(Worker* self);
  // Starts one more worker; under mu_.
  void SpawnLocked();
  // Whether jobs wait on threads that are all held up; under mu_.
  bool StarvedLocked(std::chrono::steady_clock::time_point now) const;
  void Watch();
  // Ends `self` (idle too long): hands its thread to the next retiring
  // worker or to Shutdown for joining.
  void Retire(Worker* self, std::unique_lock<std::mutex>& lock);
  // False when `timeout` (zero: none) passed without a wake.
  static bool Sleep(Worker* w, std::chrono::milliseconds timeout);
  static void Wake(Worker* w);

  mutable std::mutex mu_;
  PoolJob* head_ = nullptr;           // guarded by mu_
  PoolJob* tail_ = nullptr;           // guarded by mu_
  std::size_t queued_ = 0;            // guarded by mu_
  std::size_t woken_ = 0;             // guarded by mu_: told to wake (or new), not yet looking
  std::vector<Worker*> idle_;         // guarded by mu_: sleeping workers, most recent last
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mu_: live threads
  std::vector<std::unique_ptr<Worker>> retired_;  // guarded by mu_: ended, not yet joined
  Settings settings_;
  bool stopping_ = false;             // guarded by mu_
  std::chrono::steady_clock::time_point last_take_;  // guarded by mu_: a worker last took a job
  std::condition_variable watch_cv_;
  bool watcher_asleep_ = false;       // guarded by mu_
  std::thread watcher_;
};

}  // namespace zv::platform::http::server_internal
