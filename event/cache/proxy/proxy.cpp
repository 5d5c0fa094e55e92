#include "event/cache/proxy/proxy.h"

#include <mutex>

namespace zv::event::cache::proxy {
namespace {

class proxyCache final : public Cache {
 public:
  std::optional<Proxy> GetByKey(const Key& key) const override {
    auto content = current();
    auto it = content->Proxies.find(key);
    if (it == content->Proxies.end()) return std::nullopt;
    return it->second;
  }

  std::optional<Proxy> GetDefaultProxy() const override {
    auto content = current();
    if (!content->DefaultKey) return std::nullopt;
    return content->Proxies.at(*content->DefaultKey);
  }

  void set(ProxyMap content) {
    auto next = std::make_shared<const ProxyMap>(std::move(content));
    std::lock_guard lock(mu_);
    content_ = std::move(next);
  }

  bool syncCache(const zv::Context& ctx, httpclient::depotrix::DepotrixClient& client, commons::log::Logger& logger) {
    logger.Tracefc(ctx, "Proxy cache synchronization triggered");
    auto list = client.GetProxies(ctx);
    if (!list) {
      logger.Warningfc(ctx, "Proxy cache is not updated because of error: %v", list.error());
      logger.Debugfc(ctx, "Error details: %+v", list.error());
      return false;
    }
    set(MapProxies(*list));
    return true;
  }

 private:
  std::shared_ptr<const ProxyMap> current() const {
    std::lock_guard lock(mu_);
    return content_;
  }

  mutable std::mutex mu_;
  std::shared_ptr<const ProxyMap> content_ = std::make_shared<const ProxyMap>();  // guarded by mu_
};

}  // namespace

std::string HostnameAndPort(const std::string& host, std::int64_t port) {
  const bool ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
  std::string out = ipv6 ? "[" + host + "]" : host;
  if (port > 0) out += ":" + std::to_string(port);
  return out;
}

ProxyMap MapProxies(const httpclient::depotrix::ProxyList& list) {
  ProxyMap out;
  std::optional<Key> serving, platform_default;
  for (const auto& p : list.Proxies) {
    out.Proxies[p.Key] = Proxy{HostnameAndPort(p.Host, p.Port), p.Port, p.Username, p.Password};
    if (!serving && std::find(p.Services.begin(), p.Services.end(), "zvdp") != p.Services.end()) serving = p.Key;
    if (!platform_default && p.PlatformDefault) platform_default = p.Key;
  }
  out.DefaultKey = serving ? serving : platform_default;
  return out;
}

std::shared_ptr<Cache> NewProxyCache(const zv::Context& ctx, sync::CacheOptions options) {
  auto cache = std::make_shared<proxyCache>();
  sync::StartCacheRoutine(ctx, "Proxy", std::move(options), cache);
  return cache;
}

std::shared_ptr<Cache> NewProxyCache(const appcontext::ContextPtr& ctx, std::shared_ptr<commons::log::Logger> logger) {
  return NewProxyCache(ctx->Inner(), sync::OptionsFrom(ctx, std::move(logger), ctx->Config()->Get().Event.ProxyCache.Interval));
}

}  // namespace zv::event::cache::proxy
