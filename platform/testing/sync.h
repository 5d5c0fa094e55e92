// Waiting in tests for what other threads do, always with a deadline: a gate
// that one thread opens and others wait at, and the polling of a condition.
// Gate is safe to share between threads; Eventually calls `cond` on the
// calling thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zv::platform::testing {

// Generous, for a loaded machine: it only bounds how long a failing test takes.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);

// A one-way signal: closed until Open, then open for good.
class Gate {
 public:
  void Open() {
    // Under the lock: a waiter that sees the gate open may destroy it.
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when the gate is open or opened within `timeout`.
  bool Wait(std::chrono::milliseconds timeout = kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// Polls `cond` every `interval` until it holds or `timeout` passes; returns
// its last value. A condition that is costly to ask wants a longer interval.
template <class Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds timeout = kWaitLimit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return cond();
    std::this_thread::sleep_for(interval);  // pause between polls
  }
  return true;
}

}  // namespace zv::platform::testing
