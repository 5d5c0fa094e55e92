#include "event/cache/baseurl/baseurl.h"

#include <shared_mutex>

namespace zv::event::cache::baseurl {
namespace {

class baseUrlCache final : public Cache {
 public:
  std::string Get() const override {
    std::shared_lock lock(mu_);
    return baseUrl_;
  }

  bool syncCache(const zv::Context& ctx, httpclient::depotrix::DepotrixClient& client, commons::log::Logger& logger) {
    logger.Tracefc(ctx, "Base URL cache synchronization triggered");
    auto url = client.GetBaseUrl(ctx);
    if (!url) {
      logger.Warningfc(ctx, "Base URL cache is not updated because of error: %v", url.error());
      logger.Debugfc(ctx, "Error details: %+v", url.error());
      return false;
    }
    {
      std::unique_lock lock(mu_);
      baseUrl_ = *url;
    }
    logger.Tracefc(ctx, "Updated base URL cache with URL: %s", *url);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::string baseUrl_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Cache> NewBaseUrlCache(const zv::Context& ctx, sync::CacheOptions options) {
  auto cache = std::make_shared<baseUrlCache>();
  sync::StartCacheRoutine(ctx, "BaseURL", std::move(options), cache);
  return cache;
}

std::shared_ptr<Cache> NewBaseUrlCache(const appcontext::ContextPtr& ctx, std::shared_ptr<commons::log::Logger> logger) {
  return NewBaseUrlCache(ctx->Inner(), sync::OptionsFrom(ctx, std::move(logger), ctx->Config()->Get().Event.BaseUrlCache.Interval));
}

}  // namespace zv::event::cache::baseurl
