#include "wrenbox/parallel/parallel.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace zv::wrenbox::parallel {

Runner::Runner(int max_parallel, bool fail_fast) : max_parallel_(std::max(1, max_parallel)), fail_fast_(fail_fast) {}

std::shared_ptr<Runner> NewParallelRunner(int max_parallel, bool fail_fast) {
  return std::make_shared<Runner>(max_parallel, fail_fast);
}

zv::Result<std::uint32_t> Runner::AddTask(TaskFunc run) { return AddTaskWithError(std::move(run), nullptr); }

zv::Result<std::uint32_t> Runner::AddTaskWithError(TaskFunc run, OnErrorFunc on_error) {
  const std::uint32_t num = task_count_.fetch_add(1);
  std::unique_lock lock(mu_);
  // A producer waiting for room when the runner is cancelled is refused
  // too: nothing queued after a cancel may run.
  cv_.wait(lock, [&] { return cancelled_ || !queued_; });
  if (cancelled_) return zv::Fail(zv::Error("Runner stopped!"));
  queued_ = Task{std::move(run), std::move(on_error), num};
  cv_.notify_all();
  return num;
}

void Runner::Done() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void Runner::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  queued_.reset();
  cv_.notify_all();
}

std::map<std::uint32_t, zv::Error> Runner::Errors() const {
  std::lock_guard lock(mu_);
  return errors_;
}

void Runner::Run() {
  std::vector<std::thread> workers;
  workers.reserve(max_parallel_);
  for (int i = 0; i < max_parallel_; ++i) workers.emplace_back([this, i] { Worker(i); });
  for (auto& w : workers) w.join();
}

void Runner::Worker(int n) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return queued_.has_value() || done_; });
      if (!queued_) return;  // closed and empty
      task = std::move(*queued_);
      queued_.reset();
      cv_.notify_all();
    }
    auto st = task.run(n);
    if (st) continue;
    if (task.on_error) task.on_error(st.error());
    {
      std::lock_guard lock(mu_);
      errors_.emplace(task.num, st.error());
    }
    if (fail_fast_) {
      std::call_once(cancel_once_, [this] { Cancel(); });
      return;
    }
  }
}

}  // namespace zv::wrenbox::parallel
