// The platform's outbound proxies as the repository server lists them, and
// the default proxy among them, refreshed in the background (event/cache/sync).
// Webhook delivery reads it.
//
// A Cache is safe to share between threads: each refresh is published as one
// immutable map, so a reader sees the old list or the new one, never a mix.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "commons/log/logger.h"
#include "event/cache/sync/sync.h"

namespace zv::event::cache::proxy {

using Key = std::string;

struct Proxy {
  // The host, then ":" and the port when it is above 0; an IPv6 literal in
  // brackets ("[::1]:3128").
  std::string HostnameAndPort;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;  // in memory only; never logged
};

class Cache {
 public:
  virtual ~Cache() = default;
  // The proxy stored under `key`, or nothing.
  virtual std::optional<Proxy> GetByKey(const Key& key) const = 0;
  // The default proxy, or nothing (before the first fill, or when no proxy
  // qualifies).
  virtual std::optional<Proxy> GetDefaultProxy() const = 0;
};

// One refresh's content: proxies by key (a later key replaces an earlier
// one) and the default's key: the first proxy serving "zvdp", else the
// first platform default, else none.
struct ProxyMap {
  std::map<Key, Proxy> Proxies;
  std::optional<Key> DefaultKey;
};
ProxyMap MapProxies(const httpclient::depotrix::ProxyList& list);

// `host` with ":" and `port` when the port is above 0; a bare IPv6 literal
// is bracketed so that it reads as a URL's host.
std::string HostnameAndPort(const std::string& host, std::int64_t port);

// An empty cache whose routine runs on `ctx` (see InitCacheRoutine).
std::shared_ptr<Cache> NewProxyCache(const zv::Context& ctx, sync::CacheOptions options);

// As above, with the application context's repository-server client, tracer
// and event.proxyCache.interval.
std::shared_ptr<Cache> NewProxyCache(const appcontext::ContextPtr& ctx, std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::event::cache::proxy
