// FanOut: the tasks of one storage read that loads its components side by
// side. Each task is one component's read, which sends its one result on
// its own one-slot queue; the reader takes the results in any order and may
// stop at the first failure, since no task ever waits for it. At most
// kMaxTasks run on threads of their own; further ones run in the caller's
// task. Every thread is joined by the destructor, so no read outlives the
// storage call that started it.
//
// Owned by the one call that made it; not shared between tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace zv::metadata::db::storage::common {

class FanOut {
 public:
  // More than every component a storage has.
  static constexpr std::size_t kMaxTasks = 12;

  FanOut() = default;
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;
  ~FanOut() {
    for (auto& t : threads_) t.join();
  }

  // Runs `task` on a thread of its own, or in the caller's task when the
  // limit is reached or no thread can be made.
  void Go(std::function<void()> task) {
    if (threads_.size() < kMaxTasks) {
      try {
        threads_.emplace_back(task);
        return;
      } catch (const std::system_error&) {
        // Fall through: the read still happens, only not side by side.
      }
    }
    task();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace zv::metadata::db::storage::common
