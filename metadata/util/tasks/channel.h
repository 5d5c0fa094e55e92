// Channel: a queue of one slot between the task that reads a sub-table and
// the storage service that waits for its result. Send waits while the slot
// is full; Receive waits until a value is there. Both give up when their
// context ends, so a reader that left never strands a writer for good.
//
// Safe for one or more senders and receivers on any threads. Share it with
// std::shared_ptr between the tasks that use it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/context.h"

namespace zv::metadata::util::tasks {

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts `value` into the slot once it is free. False, with the value
  // dropped, when `ctx` ends first.
  bool Send(const zv::Context& ctx, T value) {
    {
      // A free slot takes the value whatever the context: no watch needed.
      std::lock_guard<std::mutex> lock(mu_);
      if (!slot_.has_value()) {
        slot_.emplace(std::move(value));
        cv_.notify_all();
        return true;
      }
    }
    // Registered without mu_ held: it runs at once when ctx has just ended.
    auto wake = ctx.OnDone([this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value() || ctx.Done(); });
    if (slot_.has_value()) return false;
    slot_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Takes the value if one is there; nothing otherwise. Never waits.
  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!slot_.has_value()) return std::nullopt;
    return Take();
  }

  // Takes the value once there is one; nothing when `ctx` ends first.
  std::optional<T> Receive(const zv::Context& ctx) {
    {
      // A value waiting is taken whatever the context: no watch needed.
      std::lock_guard<std::mutex> lock(mu_);
      if (slot_.has_value()) return Take();
    }
    auto wake = ctx.OnDone([this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || ctx.Done(); });
    if (!slot_.has_value()) return std::nullopt;
    return Take();
  }

 private:
  // With mu_ held and a value in the slot.
  std::optional<T> Take() {
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return out;
  }

  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;  // guarded by mu_
};

}  // namespace zv::metadata::util::tasks
