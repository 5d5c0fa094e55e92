// The platform's base URL as the repository server gives it, refreshed in
// the background (event/cache/sync); webhook bodies carry it as
// "zvp_origin".
//
// A Cache is safe to share between threads.
#pragma once

#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "event/cache/sync/sync.h"

namespace zv::event::cache::baseurl {

class Cache {
 public:
  virtual ~Cache() = default;
  // The base URL; "" until the first fill (and when the server has none).
  virtual std::string Get() const = 0;
};

// An empty cache whose routine runs on `ctx` (see InitCacheRoutine).
std::shared_ptr<Cache> NewBaseUrlCache(const zv::Context& ctx, sync::CacheOptions options);

// As above, with the application context's repository-server client, tracer
// and event.baseUrlCache.interval.
std::shared_ptr<Cache> NewBaseUrlCache(const appcontext::ContextPtr& ctx, std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::event::cache::baseurl
