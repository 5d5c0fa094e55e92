#include "commons/supportbundle/profiling/unwind.h"

#include <execinfo.h>
#include <ucontext.h>

namespace zv::commons::supportbundle::profiling {

void WarmUpUnwinder() {
  void* frames[4];
  ::backtrace(frames, 4);
}

std::uintptr_t InterruptedPc(void* ucontext) {
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)ucontext;
  return 0;
#endif
}

Stack TrimmedStack(void* const* frames, int depth, std::uintptr_t pc) {
  int first = 0;
  if (pc != 0) {
    for (int i = 0; i < depth; ++i) {
      if (reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
        first = i;
        break;
      }
    }
  }
  Stack out;
  out.reserve(static_cast<size_t>(depth > first ? depth - first : 0));
  for (int i = first; i < depth; ++i) out.push_back(reinterpret_cast<std::uintptr_t>(frames[i]));
  return out;
}

}  // namespace zv::commons::supportbundle::profiling
