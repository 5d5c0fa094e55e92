#include "platform/context/tasks.h"

#include <atomic>

namespace zv {

namespace {

const ContextKey<std::shared_ptr<TaskOwner>> kTaskOwnerKey{"task-owner"};

}  // namespace

// The owner whose task runs on this thread, if any.
thread_local const TaskOwner* tls_owner = nullptr;

TaskOwner::~TaskOwner() { Join(); }

void TaskOwner::ReapEnded() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->ended->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();  // returns at once: the task has ended
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskOwner::Go(std::function<void()> task) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  ReapEnded();
  ++running_;
  try {
    std::thread thread([this, task = std::move(task), ended]() mutable {
      tls_owner = this;
      {
        auto work = std::move(task);
        work();
      }  // what the task holds goes before it counts as ended
      std::lock_guard lock(mu_);
      *ended = true;
      --running_;
      cv_.notify_all();
    });
    tasks_.push_back(Task{std::move(thread), std::move(ended)});
  } catch (...) {
    --running_;
    throw;
  }
}

void TaskOwner::Join() {
  const bool own_task = tls_owner == this;
  const auto self = std::this_thread::get_id();
  std::vector<Task> batch;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == (own_task ? 1u : 0u); });
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->thread.get_id() == self) {
        ++it;  // a task joining its owner waits for the others only
      } else {
        batch.push_back(std::move(*it));
        it = tasks_.erase(it);
      }
    }
  }
  for (Task& t : batch) t.thread.join();  // each has ended: returns at once
}

size_t TaskOwner::Pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

Context WithTaskOwner(const Context& ctx, std::shared_ptr<TaskOwner> owner) {
  return ctx.WithValue(kTaskOwnerKey, std::move(owner));
}

std::shared_ptr<TaskOwner> TaskOwnerOf(const Context& ctx) {
  const auto* owner = ctx.Value(kTaskOwnerKey);
  return owner == nullptr ? nullptr : *owner;
}

void Go(const Context& ctx, std::function<void()> task) {
  if (auto owner = TaskOwnerOf(ctx)) {
    owner->Go(std::move(task));
    return;
  }
  // Never destroyed: a task that outlives main would otherwise hang the exit.
  // Programs put an owner of their own into their context and join it.
  static TaskOwner* const process_owner = new TaskOwner();
  process_owner->Go(std::move(task));
}

}  // namespace zv
