// Background tasks with an owner: a TaskOwner holds the threads of the tasks
// started through it and joins them, so that a program ends only after its
// background work did. A context can carry the owner, so that code deep in a
// program starts its tasks on the program's owner without being handed it.
//
// TaskOwner is safe to use from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/context/context.h"

namespace zv {

class TaskOwner {
 public:
  TaskOwner() = default;
  // Joins every task (see Join).
  ~TaskOwner();
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  // Runs `task` on a new thread held here. Threads of tasks that have ended
  // are joined on the way, so a long-lived owner holds only running ones.
  // Throws std::system_error when no thread can be made.
  void Go(std::function<void()> task);

  // Waits until every task started so far, and every task they start in
  // turn, has ended. Called from one of the owner's own tasks, it waits for
  // all the others.
  void Join();

  // The number of tasks not joined yet (running or ended).
  size_t Pending() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void ReapEnded();  // with mu_ held

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;  // guarded by mu_
  size_t running_ = 0;       // guarded by mu_: tasks whose work has not ended
};

// A child of `ctx` that carries `owner`: Go on it and on its descendants
// starts tasks held by `owner`.
Context WithTaskOwner(const Context& ctx, std::shared_ptr<TaskOwner> owner);

// The owner `ctx` carries, or null.
std::shared_ptr<TaskOwner> TaskOwnerOf(const Context& ctx);

// Runs `task` on a thread held by the owner `ctx` carries. Without one the
// process's own owner holds it, which nobody joins (a program that must end
// only after its tasks puts its own owner into its context). Throws
// std::system_error when no thread can be made.
void Go(const Context& ctx, std::function<void()> task);

}  // namespace zv
