// A bounded FIFO queue between threads: puts wait for room and takes wait
// for a value, each until its context ends or the queue is closed. Safe for
// any number of producers and consumers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/context/context.h"

namespace zv::platform::chan {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; false (the value dropped) when `ctx` ended or the queue
  // is closed first.
  bool Put(const zv::Context& ctx, T value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitFor(lock, ctx, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Puts without waiting; false when full or closed.
  bool TryPut(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for a value; none when `ctx` ended first, or when the queue is
  // closed and empty.
  std::optional<T> Take(const zv::Context& ctx) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitFor(lock, ctx, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return PopLocked();
  }

  // Like Take, but also gives up (none) at `deadline`.
  std::optional<T> TakeUntil(const zv::Context& ctx, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    WaitFor(lock, ctx, [&] { return closed_ || !items_.empty(); }, deadline);
    return PopLocked();
  }

  // Takes a waiting value, if any, without waiting.
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    return PopLocked();
  }

  // Wakes every waiter; values already queued can still be taken.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(sync_->mu);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // GCC 12 reports optional members of a moved value as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::in_place, std::move(items_.front()));
    items_.pop_front();
    cv_.notify_all();
    return v;
  }
#pragma GCC diagnostic pop

  // Waits until `ready` holds; false when `ctx` ended or `deadline` passed
  // first. The context's callback takes the lock, so its registration goes
  // while the lock is let go; `ready` is looked at again once it is back.
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, const zv::Context& ctx, Pred ready,
               std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    for (;;) {
      if (ready()) return true;
      if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) return false;
      auto sync = sync_;
      lock.unlock();
      {
        auto reg = ctx.OnDone([sync] {
          { std::lock_guard<std::mutex> inner(sync->mu); }
          sync->cv.notify_all();
        });
        lock.lock();
        auto wake = [&] { return ready() || ctx.Done(); };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
          sync_->cv.wait(lock, wake);
        } else {
          sync_->cv.wait_until(lock, deadline, wake);
        }
        lock.unlock();
      }
      lock.lock();
    }
  }

  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };

  const std::size_t capacity_;
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::mutex& mu_ = sync_->mu;
  std::condition_variable& cv_ = sync_->cv;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace zv::platform::chan
