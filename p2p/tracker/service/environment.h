// The clock, sleep and pseudo-random source of the tracker's services, as
// one seam so that tests drive time and chance. The real environment is
// safe for concurrent use; doubles must be too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/context/context.h"

namespace zv::p2p::tracker::service {

class Environment {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~Environment() = default;
  virtual TimePoint Now() = 0;
  // Waits `d`, or less when `ctx` ends first.
  virtual void Sleep(const zv::Context& ctx, std::chrono::nanoseconds d) = 0;
  // A value drawn uniformly from [0, n); 0 when n <= 0.
  virtual std::int64_t Int63n(std::int64_t n) = 0;
};

// The system clock, a real sleep, and one pseudo-random source seeded with
// the time of its creation in nanoseconds.
std::shared_ptr<Environment> RealEnvironment();

}  // namespace zv::p2p::tracker::service
