// Helpers shared by the signal-driven stack samplers.
#pragma once

#include <csignal>
#include <cstdint>
#include <string_view>

#include "commons/supportbundle/profiling/profile_builder.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle::profiling {

// Makes sure the unwinder behind backtrace() is loaded and initialised, so
// that a later call from a signal handler allocates nothing.
void WarmUpUnwinder();

// The instruction address a signal interrupted, from the handler's context.
// Async-signal-safe.
std::uintptr_t InterruptedPc(void* ucontext);

// The frames of a backtrace() taken in a signal handler, starting at the
// interrupted instruction `pc` (the handler's own frames and the signal
// trampoline dropped). With pc 0, or when pc is not among the frames, all
// frames are kept.
Stack TrimmedStack(void* const* frames, int depth, std::uintptr_t pc);

// Installs `handler` (SA_SIGINFO, SA_RESTART) for `sig` and warms the
// unwinder up, unless another part of the process handles the signal
// already: then the error `taken_message`. A handler set to ignore the
// signal counts as taken unless `ignored_is_free`. The handler stays
// installed for good: a late signal must never meet the default action,
// which ends the process. Call it once per signal.
zv::Status ClaimSignal(int sig, void (*handler)(int, siginfo_t*, void*), bool ignored_is_free,
                       std::string_view taken_message);

}  // namespace zv::commons::supportbundle::profiling
