// A retry loop with a doubling, capped delay.
#pragma once

#include <chrono>
#include <functional>

#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::common::retry {

using Sleeper = std::function<void(std::chrono::nanoseconds)>;

// A real sleep of the calling thread.
Sleeper RealSleeper();

// Runs `to_exec` up to `retries` times and returns at the first success.
// After every failed attempt, the last one included, it sleeps for the delay
// (first `error_delay`, then twice the previous, capped at `maximum_delay`).
// Returns the last attempt's error when all fail; `retries` <= 0 runs nothing
// and succeeds. The context is not consulted: callers rely on every attempt
// being made. Blocks the calling thread.
zv::Status Retry(const zv::Context& ctx, int retries, std::chrono::nanoseconds error_delay,
                 std::chrono::nanoseconds maximum_delay, const std::function<zv::Status()>& to_exec,
                 const Sleeper& sleep = RealSleeper());

}  // namespace zv::p2p::common::retry
