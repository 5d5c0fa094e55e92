#include "accessclient/platform_config_cache/platform_config_cache.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace zv::accessclient::platform_config_cache {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : type.name();
  std::free(name);
  return out;
}

std::string ConfigData::String() const {
  return "{" + (Configuration ? Configuration->TypeName() : std::string("<nil>")) + "," + std::to_string(Revision) +
         "}";
}

namespace {

using Clock = std::chrono::steady_clock;

class Cache final : public PlatformConfigCache {
 public:
  Cache(std::shared_ptr<utils::logger::Logger> logger, ConfigLoader loader, std::chrono::nanoseconds ttl)
      : logger_(utils::logger::OrDefault(std::move(logger))),
        loader_(std::move(loader)),
        ttl_(ttl.count() < 0 ? std::chrono::seconds(300) : ttl) {}

  void Clean() override {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  void Drop(const std::string& key) override {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

  Result<ConfigData> GetConfig(const zv::Context& ctx, const std::string& key, const ConfigFactory& factory) override {
    if (!factory) return Fail(zv::Error("no factory for key : " + key));
    if (auto hit = Lookup(key)) {
      logger_->Debugf(ctx, "Config found in cache: %v", hit->String());
      return *hit;
    }
    auto loaded = loader_(ctx, key);
    if (!loaded) return Fail(loaded.error());
    if (loaded->first.empty()) return ConfigData{nullptr, loaded->second};
    auto value = factory();
    if (!value) return Fail(zv::Error("no factory for key : " + key));
    if (auto st = value->FromJson(loaded->first); !st) return Fail(st.error());
    ConfigData data{std::move(value), loaded->second};
    Store(key, data);
    return data;
  }

  void StoreConfig(const zv::Context&, const std::string& key, std::shared_ptr<const ConfigValue> value,
                   std::int64_t revision) override {
    Store(key, ConfigData{std::move(value), revision});
  }

 private:
  std::optional<ConfigData> Lookup(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (ttl_.count() > 0 && Clock::now() >= it->second.second) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.first;
  }

  void Store(const std::string& key, ConfigData data) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (ttl_.count() > 0) std::erase_if(entries_, [&](const auto& kv) { return now >= kv.second.second; });
    entries_.insert_or_assign(key, std::make_pair(std::move(data), now + ttl_));
  }

  std::shared_ptr<utils::logger::Logger> logger_;
  ConfigLoader loader_;
  const std::chrono::nanoseconds ttl_;
  std::mutex mu_;
  std::map<std::string, std::pair<ConfigData, Clock::time_point>> entries_;
};

}  // namespace

std::shared_ptr<PlatformConfigCache> NewConfigLoadingCache(std::shared_ptr<utils::logger::Logger> logger,
                                                           ConfigLoader loader, std::chrono::nanoseconds ttl) {
  return std::make_shared<Cache>(std::move(logger), std::move(loader), ttl);
}

}  // namespace zv::accessclient::platform_config_cache
