// Background jobs driven by a ticker, and bounded retries built on them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "metadata/util/jobs/clock.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::util::jobs {

// A running job. Stop and WaitForStop may be called from any thread; the
// owner of the last handle stops the job and joins its task, so the handle
// must not be dropped by the job's own operation.
class Job {
 public:
  virtual ~Job() = default;
  // Asks the task to leave its loop after the call in progress; never blocks.
  virtual void Stop() = 0;
  // Returns once the task has left its loop.
  virtual void WaitForStop() = 0;
};

// Starts a task that opens a span named `name` on an empty context and calls
// `operation` with that context one `interval` after the start and every
// interval after; ticks that fall while it runs merge into one pending call.
// Fails, starting nothing, when the interval is not positive.
Result<std::shared_ptr<Job>> NewJob(std::string name, std::chrono::nanoseconds interval,
                                    std::function<void(const zv::Context&)> operation,
                                    std::shared_ptr<Clock> clock = RealClock());

}  // namespace zv::metadata::util::jobs
