#include "platform/http/server/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace zv::platform::http::server_internal {

WorkerPool::WorkerPool(Settings settings) : settings_(settings) {
  if (settings_.min_threads == 0 && settings_.max_threads == 0) settings_.max_threads = 1;
  settings_.max_threads = std::max(settings_.max_threads, settings_.min_threads);
  std::lock_guard lock(mu_);
  workers_.reserve(settings_.max_threads);
  idle_.reserve(settings_.max_threads);
  for (std::size_t i = 0; i < settings_.min_threads; ++i) SpawnLocked();
  last_take_ = std::chrono::steady_clock::now();
  if (settings_.max_threads > settings_.min_threads) watcher_ = std::thread([this] { Watch(); });
}

bool WorkerPool::StarvedLocked(std::chrono::steady_clock::time_point now) const {
  return queued_ > woken_ && idle_.empty() && workers_.size() < settings_.max_threads &&
         now - last_take_ >= settings_.grow_after;
}

// Jobs that wait while every thread is held up (no new Submit may come to
// notice): another thread every grow_after until one is taken.
void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queued_ == 0 || !idle_.empty()) {
      watcher_asleep_ = true;
      watch_cv_.wait(lock);
      watcher_asleep_ = false;
      continue;
    }
    watch_cv_.wait_for(lock, settings_.grow_after);
    if (!stopping_ && StarvedLocked(std::chrono::steady_clock::now())) {
      SpawnLocked();
      last_take_ = std::chrono::steady_clock::now();  // give the new thread its time
    }
  }
}

void WorkerPool::SpawnLocked() {
  workers_.push_back(std::make_unique<Worker>());
  Worker* w = workers_.back().get();
  ++woken_;  // on its way to the queue
  w->thread = std::thread([this, w] { Loop(w); });
}

// A plain futex rather than a condition variable: one word per worker, and
// no mutex for the woken thread to fight over.
bool WorkerPool::Sleep(Worker* w, std::chrono::milliseconds timeout) {
  timespec ts{};
  timespec* limit = nullptr;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (w->wake.load(std::memory_order_acquire) == 0) {
    if (timeout.count() > 0) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      limit = &ts;
    }
    ::syscall(SYS_futex, reinterpret_cast<int*>(&w->wake), FUTEX_WAIT_PRIVATE, 0, limit, nullptr, 0);
  }
  return true;
}

void WorkerPool::Wake(Worker* w) {
  w->wake.store(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<int*>(&w->wake), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WorkerPool::Submit(PoolJob* job) {
  Worker* to_wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queued_ >= settings_.max_queued) return false;
    job->next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = job;
    } else {
      head_ = job;
    }
    tail_ = job;
    ++queued_;
    // Workers already on their way will take the queued jobs first.
    if (queued_ > woken_) {
      if (!idle_.empty()) {
        to_wake = idle_.back();
        idle_.pop_back();
        ++woken_;
      } else if (watcher_asleep_) {
        watch_cv_.notify_one();
      }
    }
  }
  if (to_wake != nullptr) Wake(to_wake);
  return true;
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void WorkerPool::Shutdown() {
  std::vector<Worker*> sleepers;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty() && retired_.empty()) return;
    stopping_ = true;
    sleepers.swap(idle_);
    woken_ += sleepers.size();
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  for (Worker* w : sleepers) Wake(w);
  // Workers end once the queue is empty; none retires or starts from here.
  std::vector<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(workers_);
    for (auto& w : retired_) all.push_back(std::move(w));
    retired_.clear();
  }
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void WorkerPool::Retire(Worker* self, std::unique_lock<std::mutex>& lock) {
  auto it = std::find_if(workers_.begin(), workers_.end(), [self](const auto& w) { return w.get() == self; });
  std::vector<std::unique_ptr<Worker>> earlier;
  earlier.swap(retired_);
  retired_.push_back(std::move(*it));
  workers_.erase(it);
  lock.unlock();
  // Those retired before this one have returned (or are about to): a short join.
  for (auto& w : earlier) w->thread.join();
}

void WorkerPool::Loop(Worker* self) {
  std::unique_lock lock(mu_);
  --woken_;
  while (true) {
    if (head_ != nullptr) {
      PoolJob* job = head_;
      head_ = job->next_;
      if (head_ == nullptr) tail_ = nullptr;
      --queued_;
      if (settings_.max_threads > settings_.min_threads) last_take_ = std::chrono::steady_clock::now();
      lock.unlock();
      job->Run();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    self->wake.store(0, std::memory_order_relaxed);
    idle_.push_back(self);
    const bool may_retire = workers_.size() > settings_.min_threads && settings_.idle_time.count() > 0;
    lock.unlock();
    const bool woken = Sleep(self, may_retire ? settings_.idle_time : std::chrono::milliseconds(0));
    lock.lock();
    if (woken) {
      --woken_;
      continue;
    }
    auto it = std::find(idle_.begin(), idle_.end(), self);
    if (it == idle_.end()) {
      // Chosen by a Submit at the last moment: its wake is on the way.
      lock.unlock();
      Sleep(self, std::chrono::milliseconds(0));
      lock.lock();
      --woken_;
      continue;
    }
    idle_.erase(it);
    if (!stopping_ && workers_.size() > settings_.min_threads) return Retire(self, lock);
  }
}

}  // namespace zv::platform::http::server_internal
