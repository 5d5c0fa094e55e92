// CpuRelax: the hint a spin-wait loop gives the CPU on each round.
#pragma once

namespace zv::platform::lock {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace zv::platform::lock
