#include "platform/lock/spin_park_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zv::platform::lock {
namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// Watches the word (reading, so the holder's cache line stays put) and takes
// it when it turns free, leaving `mark` in it. True when taken.
bool SpinParkMutex::Spin(std::uint32_t mark) {
  for (int i = 0; i < spins_; ++i) {
    std::uint32_t free = kFree;
    if (state_.load(std::memory_order_relaxed) == kFree &&
        state_.compare_exchange_strong(free, mark, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
    CpuRelax();
  }
  return false;
}

void SpinParkMutex::LockSlow() {
  // A waiter that has slept takes the lock marked: others may still sleep,
  // and its unlock must wake one.
  std::uint32_t mark = kLocked;
  for (;;) {
    // A few spinners: more would only burn cores the holder needs. A woken
    // sleeper tries for the role too, so the next hand-over stays quick.
    if (spins_ > 0 && spinning_.load(std::memory_order_relaxed) < spinners_) {
      bool taken = false;
      if (spinning_.fetch_add(1, std::memory_order_relaxed) < spinners_) taken = Spin(mark);
      spinning_.fetch_sub(1, std::memory_order_relaxed);
      if (taken) return;
    }
    // Marks the word so the holder's unlock wakes a sleeper; a waiter that
    // finds it free this way holds it (still marked, which costs at most one
    // needless wake-up).
    if (state_.exchange(kSleepers, std::memory_order_acquire) == kFree) return;
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kSleepers, nullptr,
              nullptr, 0);
    mark = kSleepers;
  }
}

void SpinParkMutex::WakeOne() {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace zv::platform::lock
