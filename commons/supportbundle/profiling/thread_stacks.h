// The current stack of every thread of this process.
//
// Each thread is interrupted with a real-time signal whose handler records
// its stack into a slot prepared beforehand; the handler only calls
// async-signal-safe code (after a warm-up of the unwinder) and allocates
// nothing. Captures are serialised process-wide and bounded in time: a thread
// that does not answer in time (it blocks the signal, or is stopped) is
// reported without a stack.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "commons/supportbundle/profiling/profile_builder.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle::profiling {

struct ThreadStack {
  pid_t tid = 0;
  std::string name;  // the thread's name as the kernel knows it
  bool captured = false;
  Stack frames;  // innermost first; empty when not captured
};

// Captures the stacks of all threads alive at the call, the caller's own
// included. Fails only when the signal handler cannot be installed (the
// signal is already taken by someone else).
zv::Result<std::vector<ThreadStack>> CaptureAllThreadStacks(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(500));

// Adds one sample per thread to `builder`, with `values` and the labels
// "thread_id", "thread_name" and `extra`; a thread whose stack was not
// captured gets the single frame "[stack not captured]".
void AddThreadSamples(ProfileBuilder& builder, const std::vector<ThreadStack>& stacks,
                      const std::vector<std::int64_t>& values, const std::vector<SampleLabel>& extra = {});

// The thread ids of this process, ascending.
std::vector<pid_t> ListThreadIds();

}  // namespace zv::commons::supportbundle::profiling
