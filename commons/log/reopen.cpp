#include "commons/log/reopen.h"

#include "commons/sawmill/sawmill.h"

namespace zv::commons::log {

void LogReopener::ReportTo(Report report) {
  std::lock_guard lock(mu_);
  report_ = std::move(report);
}

void LogReopener::Reopen() {
  const zv::Status st = sawmill::ReopenAll();
  reopenings_.fetch_add(1);
  // Under the lock, so that a report taken away is not running any more.
  std::lock_guard lock(mu_);
  if (report_) report_(st);
}

LogReopener::Report ReopenReport(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](const zv::Status& st) {
    const zv::Context ctx = zv::Context::Background();
    if (st) {
      logger->Infofc(ctx, "Received OS signal: %v; log files reopened", "hangup");
    } else {
      logger->Errorfc(ctx, "Received OS signal: %v; reopening the log files failed: %v", "hangup", st.error());
    }
  };
}

}  // namespace zv::commons::log
