#include "platform/graphql/task_pool.h"

#include <algorithm>

namespace zv::platform::graphql {

std::shared_ptr<const Clock> SystemClock::Shared() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

Clock::time_point ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point) const {
  // Advance cannot reach the waiter's condition variable, so waiters look
  // again at short real intervals.
  cv.wait_for(lk, std::chrono::milliseconds(1));
}

void ManualClock::Advance(std::chrono::steady_clock::duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

TaskPool::TaskPool(std::size_t threads, std::size_t max_queued, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), max_queued_(max_queued), workers_(std::max<std::size_t>(threads, 1)) {
  threads_.reserve(workers_);
  for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { Loop(); });
}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::Run(std::function<void()> fn) { return RunAt(Clock::time_point::min(), std::move(fn)); }

bool TaskPool::RunAt(Clock::time_point when, std::function<void()> fn) {
  const bool now = when == Clock::time_point::min();
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopped_ || ready_.size() + timed_.size() >= max_queued_) return false;
    if (now) {
      ready_.push_back(std::move(fn));
    } else {
      timed_.emplace(when, std::move(fn));
    }
    wake = idle_ > 0;
  }
  // A worker that is not waiting looks at the queue before it waits. Every
  // waiter is told of a timed task, which may be due before what it waits for.
  if (!wake) return true;
  if (now) {
    cv_.notify_one();
  } else {
    cv_.notify_all();
  }
  return true;
}

void TaskPool::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  std::lock_guard lk(mu_);
  ready_.clear();
  timed_.clear();
}

void TaskPool::RunReady(std::unique_lock<std::mutex>& lk) {
  if (workers_ > 1) {
    auto fn = std::move(ready_.front());
    ready_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;  // what it holds goes before the lock is taken again
    lk.lock();
    return;
  }
  std::deque<std::function<void()>> batch;
  batch.swap(ready_);
  lk.unlock();
  for (auto& fn : batch) {
    if (stopped_.load(std::memory_order_relaxed)) break;
    fn();
    fn = nullptr;  // what it holds goes now, as it would have alone
  }
  batch.clear();
  lk.lock();
}

void TaskPool::Loop() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (!ready_.empty()) {
      RunReady(lk);
      continue;
    }
    if (timed_.empty()) {
      ++idle_;
      cv_.wait(lk);
      --idle_;
      continue;
    }
    auto first = timed_.begin();
    if (first->first > clock_->Now()) {
      ++idle_;
      clock_->WaitUntil(cv_, lk, first->first);
      --idle_;
      continue;
    }
    auto fn = std::move(first->second);
    timed_.erase(first);
    lk.unlock();
    fn();
    lk.lock();
  }
}

}  // namespace zv::platform::graphql
