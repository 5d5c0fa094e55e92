#include "commons/supportbundle/profiling/unwind.h"

#include <cerrno>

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

zv::Status ClaimSignal(int sig, void (*handler)(int, siginfo_t*, void*), bool ignored_is_free,
                       std::string_view taken_message) {
  WarmUpUnwinder();
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0) return zv::Fail(zv::SystemError("sigaction", "", errno));
  const bool taken = (old.sa_flags & SA_SIGINFO) != 0
                         ? old.sa_sigaction != nullptr
                         : (old.sa_handler != SIG_DFL && !(ignored_is_free && old.sa_handler == SIG_IGN));
  if (taken) return zv::Fail(zv::Error(std::string(taken_message)));
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(sig, &sa, nullptr) != 0) return zv::Fail(zv::SystemError("sigaction", "", errno));
  return zv::Ok();
}

}  // namespace zv::commons::supportbundle::profiling
