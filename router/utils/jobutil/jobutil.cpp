#include "router/utils/jobutil/jobutil.h"

#include <thread>

#include "commons/utils/jobutil/jobutil.h"
#include "platform/format/format.h"
#include "platform/context/tasks.h"

namespace zv::router::utils::jobutil {

void DoSyncedOnInterval(const zv::Context& ctx, std::shared_ptr<commons::log::TraceLogger> logger, std::string name,
                        std::chrono::nanoseconds interval, std::chrono::nanoseconds min_wait, ContextFactory factory,
                        std::function<void(const zv::Context&)> work, std::function<void(const zv::Context&)> stop) {
  if (!logger) logger = commons::log::NilLogger();
  if (min_wait < std::chrono::nanoseconds::zero()) min_wait = std::chrono::nanoseconds::zero();
  zv::Context stop_ctx = factory(ctx, name + "-callback");
  zv::Go(ctx, [=] {
    using Clock = std::chrono::steady_clock;
    for (;;) {
      if (ctx.Done()) {
        logger->Tracefc(ctx, "DoSyncedOnInterval [%s] - received a quit signal, stopping (1)", name);
        stop(stop_ctx);
        logger->Tracefc(ctx, "DoSyncedOnInterval [%s] - Done (1)", name);
        return;
      }
      const auto start = Clock::now();
      const zv::Context run_ctx = factory(ctx, name);
      logger->Tracefc(ctx, "DoSyncedOnInterval [%s] - calling do()", name);
      work(run_ctx);
      if (ctx.Done()) {
        logger->Tracefc(ctx, "DoSyncedOnInterval [%s] - received a quit signal, stopping (2)", name);
        stop(stop_ctx);
        logger->Tracefc(ctx, "DoSyncedOnInterval [%s] - Done (2)", name);
        return;
      }
      const auto run_end = Clock::now();
      auto pause = interval - std::chrono::duration_cast<std::chrono::nanoseconds>(run_end - start);
      if (pause < min_wait) pause = min_wait;
      logger->Tracefc(ctx, "DoSyncedOnInterval [%s] - waiting %v", name, zv::format::Duration(pause));
      if (auto st = commons::utils::jobutil::SleepWithContext(ctx, pause, std::chrono::milliseconds(50)); !st) {
        logger->Tracefc(ctx, "DoSyncedOnInterval [%s] - waiting canceled after %v: %v", name,
                        zv::format::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run_end)),
                        st.error());
      }
    }
  });
}

}  // namespace zv::router::utils::jobutil
