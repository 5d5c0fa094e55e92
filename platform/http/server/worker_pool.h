// A fixed set of threads running queued jobs, with a bounded queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::platform::http::server_internal {

class WorkerPool {
 public:
  WorkerPool(std::size_t threads, std::size_t max_queued);
  ~WorkerPool() { Shutdown(); }

  // Queues `job`; false when the queue is full or the pool is shut down.
  bool Submit(std::function<void()> job);
  // Runs what is queued, then joins the threads. Idempotent.
  void Shutdown();

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t max_queued_;
  bool stopping_ = false;
};

}  // namespace zv::platform::http::server_internal
