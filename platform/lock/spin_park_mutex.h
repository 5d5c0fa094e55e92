// SpinParkMutex: a non-recursive mutex for short critical sections taken by
// many threads at once, on machines where those threads outnumber the cores.
//
// A waiter either spins or sleeps: at most `spinners` waiters at a time watch
// the lock word (so the hand-over to one of them costs no wake-up), every
// other one sleeps on a futex at once, leaving the cores to the holder
// instead of competing with it for them. A spinner watches at most `spins`
// rounds before it sleeps; 0 never spins (right on one CPU, where the holder
// cannot run meanwhile). Not fair: a spinner may overtake a sleeper. Safe for
// use by any number of threads; the object must outlive every call on it and
// be unlocked when destroyed.
#pragma once

#include <atomic>
#include <cstdint>

namespace zv::platform::lock {

class SpinParkMutex {
 public:
  static constexpr int kDefaultSpins = 1000;
  static constexpr int kDefaultSpinners = 2;

  explicit SpinParkMutex(int spins = kDefaultSpins, int spinners = kDefaultSpinners)
      : spins_(spins), spinners_(spinners) {}
  SpinParkMutex(const SpinParkMutex&) = delete;
  SpinParkMutex& operator=(const SpinParkMutex&) = delete;

  // Returns once the caller holds the lock.
  void lock() {
    if (!try_lock()) LockSlow();
  }
  // Takes the lock when it is free now; never waits.
  bool try_lock() {
    std::uint32_t free = kFree;
    return state_.compare_exchange_strong(free, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kSleepers) WakeOne();
  }

 private:
  // kSleepers: held, and a waiter may sleep on the word.
  enum : std::uint32_t { kFree = 0, kLocked = 1, kSleepers = 2 };

  void LockSlow();
  bool Spin(std::uint32_t mark);
  void WakeOne();

  std::atomic<std::uint32_t> state_{kFree};
  std::atomic<int> spinning_{0};  // waiters watching state_
  const int spins_;
  const int spinners_;
};

}  // namespace zv::platform::lock
