#include "event/cache/sync/sync.h"

#include <exception>

#include "platform/context/tasks.h"
#include "platform/format/format.h"

namespace zv::event::cache::sync {
namespace {

using Clock = zv::Context::Clock;

// One call of syncCache; a throw is a failed fill that does not end the
// routine (a dead routine would keep stale proxies until a restart).
bool runOnce(const zv::Context& ctx, const cacheInitializer& init) {
  try {
    return init.syncCache(ctx);
  } catch (const std::exception& e) {
    init.logger->Errorfc(ctx, "%s cache synchronization exited abnormally with error: %+v", init.name,
                         zv::Error(e.what()));
  } catch (...) {
    init.logger->Errorfc(ctx, "%s cache synchronization exited abnormally with error: %+v", init.name,
                         zv::Error("unknown exception"));
  }
  return false;
}

// Waits for the tick after `tick` on a period of `period`; ticks missed
// while a call ran are dropped, as a ticker does. False once `ctx` ended.
bool nextTick(const zv::Context& ctx, Clock::time_point& tick, std::chrono::nanoseconds period) {
  const auto step = std::chrono::duration_cast<Clock::duration>(period);
  tick += step;
  const auto now = Clock::now();
  if (tick < now) tick += step * ((now - tick) / step + 1);
  return !ctx.WaitUntil(tick);
}

void routine(const zv::Context& ctx, const cacheInitializer& init, const startSpanFromContext& start_span) {
  auto span = start_span ? start_span(ctx, init.name) : std::pair<zv::Context, std::function<void()>>{ctx, nullptr};
  struct Closer {
    std::function<void()> close;
    ~Closer() {
      if (close) close();
    }
  } closer{std::move(span.second)};
  init.logger->Debugfc(ctx, "%s cache synchronization started", init.name);
  auto tick = Clock::now();
  bool filled = runOnce(ctx, init);
  while (!filled) {
    if (!nextTick(ctx, tick, init.intervalDuringStartup)) break;
    filled = runOnce(ctx, init);
  }
  if (filled) {
    tick = Clock::now();
    while (nextTick(ctx, tick, init.interval)) (void)runOnce(ctx, init);  // the next tick tries again
  }
  init.logger->Debugfc(ctx, "%s cache synchronization exited gracefully", init.name);
}

}  // namespace

startSpanFromContext TracerSpans(std::shared_ptr<utils::tracing::Tracer> tracer) {
  return [tracer = std::move(tracer)](const zv::Context& ctx, const std::string& name) {
    auto [span_ctx, close] = tracer->StartSpanFromContext(ctx, name);
    return std::pair<zv::Context, std::function<void()>>{std::move(span_ctx), std::move(close)};
  };
}

CacheOptions OptionsFrom(const appcontext::ContextPtr& ctx, std::shared_ptr<commons::log::Logger> logger,
                         std::chrono::nanoseconds interval) {
  return {ctx->DepotrixClient(), std::move(logger), interval, kIntervalDuringStartup, TracerSpans(ctx->Tracer())};
}

void InitCacheRoutine(const zv::Context& ctx, cacheInitializer init, startSpanFromContext start_span) {
  if (init.interval <= std::chrono::nanoseconds::zero()) {
    init.logger->Warningfc(ctx, "%s cache synchronization is disabled (interval <= 0)", init.name);
    return;
  }
  if (init.interval <= std::chrono::seconds(1)) {
    init.logger->Warningfc(ctx, "%s cache synchronization interval is very low (%v), consider increasing it", init.name,
                           zv::format::Duration(init.interval));
  }
  zv::Go(ctx, [ctx, init = std::move(init), start_span = std::move(start_span)] {
    try {
      routine(ctx, init, start_span);
    } catch (const std::exception& e) {  // the process goes on without this cache's refreshes
      init.logger->Errorfc(ctx, "%s cache synchronization exited abnormally with error: %+v", init.name,
                           zv::Error(e.what()));
    }
  });
}

}  // namespace zv::event::cache::sync
