// The cache of platform configuration entries: entry name to its decoded
// value (config_value.h) and revision, filled through a loader on a miss.
//
// The cache never holds an older revision of an entry over a newer one: a
// store of an older revision is ignored, and a load that raced a store, a
// drop or a flush of its entry answers what it loaded but stores nothing.
// Cached values are never handed out for change: readers get their own copy
// (Clone). Safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "accessclient/platform_config_cache/config_value.h"
#include "accessclient/utils/logger/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::platform_config_cache {

// One entry: the value (null when the access service had none) and the
// revision it was read or written at.
struct ConfigData {
  std::shared_ptr<const ConfigValue> Configuration;
  std::int64_t Revision = 0;

  // "{<type name>,<revision>}"
  std::string String() const;
};

// The entry's JSON text and revision, or an error.
using ConfigLoader =
    std::function<Result<std::pair<std::string, std::int64_t>>(const zv::Context&, const std::string& key)>;

class PlatformConfigCache {
 public:
  virtual ~PlatformConfigCache() = default;
  // Drops every entry.
  virtual void Clean() = 0;
  // Drops one entry.
  virtual void Drop(const std::string& key) = 0;
  // The cached entry, or the loaded and decoded one (cached unless the
  // access service answered empty text). Fails with "no factory for key :
  // <key>" without a factory, and with the loader's or decoder's error;
  // nothing is cached then.
  virtual Result<ConfigData> GetConfig(const zv::Context& ctx, const std::string& key,
                                       const ConfigFactory& factory) = 0;
  // Stores `value` at `revision` unless the cache holds a newer revision of
  // the entry; returns whether it stored.
  virtual bool StoreConfig(const zv::Context& ctx, const std::string& key, std::shared_ptr<const ConfigValue> value,
                           std::int64_t revision) = 0;
  // Entries stored before `stored_before` count as missing once they are
  // `max_age` old (0 lifts the bound): what was loaded while the change
  // stream that keeps the cache fresh was down is not trusted for long.
  virtual void LimitAge(std::chrono::nanoseconds max_age, std::chrono::steady_clock::time_point stored_before) = 0;
};

// `ttl`: negative 300 s, 0 never expire, positive expire that long after
// being stored.
std::shared_ptr<PlatformConfigCache> NewConfigLoadingCache(std::shared_ptr<utils::logger::Logger> logger,
                                                           ConfigLoader loader, std::chrono::nanoseconds ttl);

}  // namespace zv::accessclient::platform_config_cache
