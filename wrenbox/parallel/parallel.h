// A runner of numbered tasks on a bounded number of workers that collects
// the tasks' errors.
//
// Use: NewParallelRunner; a producer thread calls AddTask for every task and
// then Done; the caller's thread calls Run, which returns once the workers
// have ended; then Errors. A runner serves one run. AddTask, Done and Cancel
// may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/core/result.h"

namespace zv::wrenbox::parallel {

// A task; gets the number of the worker running it.
using TaskFunc = std::function<zv::Status(int worker)>;
using OnErrorFunc = std::function<void(const zv::Error&)>;

class Runner {
 public:
  Runner(int max_parallel, bool fail_fast);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Queues a task, waiting while the one-task queue is full. Returns the
  // task's number (0, 1, ... in call order; a refused task uses one up too),
  // or "Runner stopped!" once the runner is cancelled.
  zv::Result<std::uint32_t> AddTask(TaskFunc run);
  // The same; `on_error` gets the task's error first.
  zv::Result<std::uint32_t> AddTaskWithError(TaskFunc run, OnErrorFunc on_error);
  // Runs the workers and returns once each has ended: when the queue is
  // closed and empty, or, with fail-fast, at its own task's error.
  void Run();
  // No more tasks will be added.
  void Done();
  // Refuses further tasks and drops the queued one; running tasks finish.
  void Cancel();
  // Errors by task number; read after Run has returned.
  std::map<std::uint32_t, zv::Error> Errors() const;

 private:
  struct Task {
    TaskFunc run;
    OnErrorFunc on_error;
    std::uint32_t num;
  };
  void Worker(int n);

  const int max_parallel_;
  const bool fail_fast_;
  std::atomic<std::uint32_t> task_count_{0};
  std::once_flag cancel_once_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Task> queued_;  // guarded by mu_: the one waiting task
  bool done_ = false;           // guarded by mu_
  bool cancelled_ = false;      // guarded by mu_
  std::map<std::uint32_t, zv::Error> errors_;  // guarded by mu_
};

// A runner with max(1, max_parallel) workers.
std::shared_ptr<Runner> NewParallelRunner(int max_parallel, bool fail_fast);

}  // namespace zv::wrenbox::parallel
