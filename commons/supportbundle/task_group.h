// Private to the supportbundle library: runs the bundle's file writers side
// by side and waits for all of them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle::internal {

// Runs tasks on up to `max_threads` threads of its own; the group's context
// ends when a task fails. Every thread is joined by Wait or, at the latest,
// by the destructor, so no task outlives the group. Go and Wait are called
// from the owner's thread only.
class TaskGroup {
 public:
  // Makes a thread running `body`; throws std::system_error when it cannot
  // (a seam for tests).
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  static constexpr size_t kDefaultMaxThreads = 8;

  explicit TaskGroup(const zv::Context& parent, size_t max_threads = kDefaultMaxThreads,
                     ThreadStarter start = nullptr);
  // Cancels the group's context and joins what still runs.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const zv::Context& ctx() const { return ctx_; }

  // Queues `task` for the group's threads, starting one more while fewer
  // than the maximum run. When not even one thread can be made, that is the
  // group's error (its context ends) and the queued tasks never run.
  void Go(std::function<zv::Status()> task);

  // Runs what is queued to its end and joins every thread; the first error a
  // task returned (or the failure to make any thread).
  zv::Status Wait();

 private:
  void Work();
  void Failed(const zv::Error& err);
  void Finish();

  zv::Context ctx_ = zv::Context::Background();
  zv::CancelFunc cancel_;
  const size_t max_threads_;
  ThreadStarter start_;
  std::vector<std::thread> threads_;  // touched by the owner's thread only
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<zv::Status()>> queue_;  // guarded by mu_
  bool closing_ = false;                           // guarded by mu_
  std::optional<zv::Error> first_error_;           // guarded by mu_
};

}  // namespace zv::commons::supportbundle::internal
