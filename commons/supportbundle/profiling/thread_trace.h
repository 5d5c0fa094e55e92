// A timeline of what every thread of this process is doing: the stacks of
// all threads captured again and again (blocked threads included, unlike a
// CPU profile), each sample labelled with its thread and the time of its
// capture.
//
// A ThreadTrace is used by one thread at a time; captures of different
// traces are serialised process-wide by the stack capture itself.
#pragma once

#include <chrono>

#include "commons/supportbundle/profiling/profile_builder.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle::profiling {

class ThreadTrace {
 public:
  // `interval` is the time one capture stands for (the sample's wall value).
  explicit ThreadTrace(std::chrono::nanoseconds interval);

  // Captures the stack of every thread now; fails only when the stacks
  // cannot be captured at all (see CaptureAllThreadStacks).
  zv::Status Capture();

  // The profile, with the sample types samples/count and wall/nanoseconds
  // and the labels "thread_id", "thread_name" and "time_nanos" (the capture's
  // time since the epoch). The trace must not be used afterwards.
  zv::profiling::Profile Finish();

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::system_clock::time_point started_;
  std::chrono::steady_clock::time_point started_steady_;
  ProfileBuilder builder_;
};

}  // namespace zv::commons::supportbundle::profiling
