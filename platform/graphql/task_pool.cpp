#include "platform/graphql/task_pool.h"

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
    : clock_(std::move(clock)), max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

TaskPool::~TaskPool() { Stop(); }

bool TaskPool::Run(std::function<void()> fn) { return RunAt(Clock::time_point::min(), std::move(fn)); }

bool TaskPool::RunAt(Clock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || queue_.size() >= max_queued_) return false;
    queue_.emplace(when, std::move(fn));
  }
  cv_.notify_all();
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
  queue_.clear();
}

void TaskPool::Loop() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = queue_.begin();
    if (first->first != Clock::time_point::min() && first->first > clock_->Now()) {
      clock_->WaitUntil(cv_, lk, first->first);
      continue;
    }
    auto fn = std::move(first->second);
    queue_.erase(first);
    lk.unlock();
    fn();
    lk.lock();
  }
}

}  // namespace zv::platform::graphql
