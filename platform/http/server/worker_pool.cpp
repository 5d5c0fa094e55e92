#include "platform/http/server/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zv::platform::http::server_internal {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued) : max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  idle_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker* w = workers_.back().get();
    w->thread = std::thread([this, w] { Loop(w); });
  }
}

// A plain futex rather than a condition variable: one word per worker, and
// no mutex for the woken thread to fight over.
void WorkerPool::Sleep(Worker* w) {
  while (w->wake.load(std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&w->wake), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

void WorkerPool::Wake(Worker* w) {
  w->wake.store(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<int*>(&w->wake), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WorkerPool::Submit(PoolJob* job) {
  Worker* to_wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queued_ >= max_queued_) return false;
    job->next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = job;
    } else {
      head_ = job;
    }
    tail_ = job;
    ++queued_;
    // Workers already on their way will take the queued jobs first.
    if (queued_ > woken_ && !idle_.empty()) {
      to_wake = idle_.back();
      idle_.pop_back();
      ++woken_;
    }
  }
  if (to_wake != nullptr) Wake(to_wake);
  return true;
}

void WorkerPool::Shutdown() {
  std::vector<Worker*> sleepers;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    sleepers.swap(idle_);
    woken_ += sleepers.size();
  }
  for (Worker* w : sleepers) Wake(w);
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers_.clear();
}

void WorkerPool::Loop(Worker* self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (head_ != nullptr) {
      PoolJob* job = head_;
      head_ = job->next_;
      if (head_ == nullptr) tail_ = nullptr;
      --queued_;
      lock.unlock();
      job->Run();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    self->wake.store(0, std::memory_order_relaxed);
    idle_.push_back(self);
    lock.unlock();
    Sleep(self);
    lock.lock();
    --woken_;
  }
}

}  // namespace zv::platform::http::server_internal
