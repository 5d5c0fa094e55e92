// The reopening of a program's log files on SIGHUP, the signal logrotate's
// rename rotation sends ("postrotate"): every file writer of the process
// closes its file, renamed meanwhile, and continues at its path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "commons/log/logger.h"
#include "platform/core/result.h"

namespace zv::commons::log {

// A program takes SIGHUP among the further signals of its StopSignals and
// calls Reopen from the signal thread, from the start on (a reopening before
// the logs are set up has nothing to reopen, and reports nothing).
class LogReopener {
 public:
  using Report = std::function<void(const zv::Status&)>;

  // The function told each reopening's outcome from now on (to log it);
  // waits for a report that runs, so that a program clears it before its
  // loggers go.
  void ReportTo(Report report);
  // Reopens every file writer of the process (sawmill::ReopenAll), then
  // reports. Safe from any thread.
  void Reopen();
  // The number of reopenings done so far.
  std::uint64_t Reopenings() const { return reopenings_.load(); }

 private:
  std::mutex mu_;
  Report report_;  // guarded by mu_
  std::atomic<std::uint64_t> reopenings_{0};
};

// A report through `logger`: "Received OS signal: hangup; log files reopened"
// at info level (the line then opens the new file), or the failure at error
// level.
LogReopener::Report ReopenReport(std::shared_ptr<Logger> logger);

}  // namespace zv::commons::log
