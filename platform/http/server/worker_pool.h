// A fixed set of threads running queued jobs, with a bounded queue.
//
// Jobs are intrusive (no allocation per Submit). An idle worker sleeps on its
// own futex; Submit wakes the most recently idled one, whose CPU and cache are
// the likeliest to still be warm, and wakes nobody while a worker that was
// already woken has not yet taken a job. Safe to use from any thread.
#pragma once

#include <atomic>
#include <cstddef>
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
  WorkerPool(std::size_t threads, std::size_t max_queued);
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false (the job untouched) when the queue is full or the
  // pool is shut down.
  bool Submit(PoolJob* job);
  // Runs what is queued, then joins the threads. Idempotent.
  void Shutdown();

 private:
  struct Worker {
    std::atomic<int> wake{0};  // futex word: 1 once told to look at the queue
    std::thread thread;
  };

  void Loop(Worker* self);
  static void Sleep(Worker* w);
  static void Wake(Worker* w);

  std::mutex mu_;
  PoolJob* head_ = nullptr;
  PoolJob* tail_ = nullptr;
  std::size_t queued_ = 0;
  std::size_t woken_ = 0;        // workers told to wake that have not looked yet
  std::vector<Worker*> idle_;    // sleeping workers, most recent last
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t max_queued_;
  bool stopping_ = false;
};

}  // namespace zv::platform::http::server_internal
