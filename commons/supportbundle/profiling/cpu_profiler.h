// A sampling CPU profiler for the whole process.
//
// SIGPROF, driven by ITIMER_PROF, interrupts whichever thread is using CPU
// at the sampling rate; the handler records the stack into a pre-allocated
// ring that a reader thread drains. Only one profile can be taken at a time
// in a process. Start and Stop may be called from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "commons/supportbundle/profiling/profile.pb.h"
#include "platform/core/result.h"

namespace zv::commons::supportbundle::profiling {

class CpuProfile {
 public:
  // Starts sampling at `hz` samples per second of CPU time. Fails when a
  // profile is already being taken or SIGPROF belongs to someone else.
  static zv::Result<std::unique_ptr<CpuProfile>> Start(int hz = 100);

  // Stops sampling (also done by the destructor) and returns the profile
  // with the sample types samples/count and cpu/nanoseconds.
  zv::profiling::Profile Stop();

  ~CpuProfile();
  CpuProfile(const CpuProfile&) = delete;
  CpuProfile& operator=(const CpuProfile&) = delete;

  struct State;

 private:
  explicit CpuProfile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zv::commons::supportbundle::profiling
