// A mutex for short critical sections under contention: a locker that finds
// it held spins a bounded while before sleeping, instead of sleeping at
// once as std::mutex does. A sleep costs a wake-up and often a move to
// another core, many times the length of a few list operations; the spin
// is bounded by the C library, so a holder that is preempted costs a short
// spin and then an ordinary sleep. Meets Lockable; wait on it with
// std::condition_variable_any.
#pragma once

#include <pthread.h>

namespace zv {

class AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mu_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mu_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace zv
