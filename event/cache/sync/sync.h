// The background routine that fills a cache of what the repository server
// owns: a first fill at once, tried again every `intervalDuringStartup`
// until it succeeds, then a refresh every `interval`, until the context
// ends. The routine runs as a task of the context's TaskOwner, so the
// program joins it once its application context has ended.
//
// InitCacheRoutine is safe to call from any thread; the routine is the
// cache's only writer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "commons/log/logger.h"
#include "event/appcontext/appcontext.h"
#include "event/httpclient/depotrix/depotrix.h"
#include "event/utils/tracing/tracing.h"
#include "platform/context/context.h"

namespace zv::event::cache::sync {

// The retry period of a first fill that failed.
inline constexpr std::chrono::seconds kIntervalDuringStartup{10};

struct cacheInitializer {
  std::chrono::nanoseconds interval{};
  std::chrono::nanoseconds intervalDuringStartup = kIntervalDuringStartup;
  std::shared_ptr<commons::log::Logger> logger;
  // True when the cache was updated. An exception counts as a failed fill
  // and is logged; the routine goes on at its next tick.
  std::function<bool(const zv::Context&)> syncCache;
  std::string name;  // "Proxy", "BaseURL" or "Domain"
};

// Opens a span named after the cache; the function closes it.
using startSpanFromContext =
    std::function<std::pair<zv::Context, std::function<void()>>(const zv::Context&, const std::string&)>;

// The tracer's spans as a startSpanFromContext.
startSpanFromContext TracerSpans(std::shared_ptr<utils::tracing::Tracer> tracer);

// Starts the routine on `ctx` and returns at once. An interval of zero or
// less starts nothing (warning); one of a second or less is warned about.
void InitCacheRoutine(const zv::Context& ctx, cacheInitializer init, startSpanFromContext start_span);

// What a cache of the repository server's data is made with.
struct CacheOptions {
  std::shared_ptr<httpclient::depotrix::DepotrixClient> client;
  std::shared_ptr<commons::log::Logger> logger;
  std::chrono::nanoseconds interval{};
  std::chrono::nanoseconds interval_during_startup = kIntervalDuringStartup;
  startSpanFromContext start_span;  // may be empty
};

// The application context's repository-server client and tracer, with
// `interval` as the refresh period.
CacheOptions OptionsFrom(const appcontext::ContextPtr& ctx, std::shared_ptr<commons::log::Logger> logger,
                         std::chrono::nanoseconds interval);

// Starts the routine of the cache named `name`, whose `syncCache(ctx,
// client, logger)` fills it; the routine keeps the cache alive. Without a
// client nothing starts (an error line).
template <class C>
void StartCacheRoutine(const zv::Context& ctx, std::string name, CacheOptions options, std::shared_ptr<C> cache) {
  if (!options.client) {  // made before the client: it stays empty rather than crash
    options.logger->Errorfc(ctx, "%s cache synchronization is disabled (no Depotrix client)", name);
    return;
  }
  cacheInitializer init;
  init.interval = options.interval;
  init.intervalDuringStartup = options.interval_during_startup;
  init.logger = options.logger;
  init.name = std::move(name);
  init.syncCache = [cache = std::move(cache), client = options.client, logger = options.logger](const zv::Context& c) {
    return cache->syncCache(c, *client, *logger);
  };
  InitCacheRoutine(ctx, std::move(init), std::move(options.start_span));
}

}  // namespace zv::event::cache::sync
