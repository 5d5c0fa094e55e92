// Helpers shared by the signal-driven stack samplers.
#pragma once

#include <cstdint>

#include "commons/supportbundle/profiling/profile_builder.h"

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

}  // namespace zv::commons::supportbundle::profiling
