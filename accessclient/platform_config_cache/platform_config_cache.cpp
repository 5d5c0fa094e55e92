#include "accessclient/platform_config_cache/platform_config_cache.h"

#include <map>
#include <mutex>

namespace zv::accessclient::platform_config_cache {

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
    ++epoch_;
    entries_.clear();
  }

  void Drop(const std::string& key) override {
    std::lock_guard lock(mu_);
    ++epoch_;
    entries_.erase(key);
  }

  void LimitAge(std::chrono::nanoseconds max_age, Clock::time_point stored_before) override {
    std::lock_guard lock(mu_);
    max_age_ = max_age;
    bounded_before_ = stored_before;
  }

  Result<ConfigData> GetConfig(const zv::Context& ctx, const std::string& key, const ConfigFactory& factory) override {
    if (!factory) return Fail(zv::Error("no factory for key : " + key));
    const std::uint64_t as_of = Epoch();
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
    // What the access service answered may already be older than an update
    // event or a write that arrived meanwhile: store it only if nothing
    // touched the cache during the load.
    std::lock_guard lock(mu_);
    if (epoch_ == as_of) Put(key, data);
    return data;
  }

  bool StoreConfig(const zv::Context&, const std::string& key, std::shared_ptr<const ConfigValue> value,
                   std::int64_t revision) override {
    std::lock_guard lock(mu_);
    ++epoch_;
    if (auto it = entries_.find(key); it != entries_.end() && it->second.data.Revision > revision) return false;
    Put(key, ConfigData{std::move(value), revision});
    return true;
  }

 private:
  struct Entry {
    ConfigData data;
    Clock::time_point stored;
  };

  std::uint64_t Epoch() {
    std::lock_guard lock(mu_);
    return epoch_;
  }

  bool Fresh(const Entry& e, Clock::time_point now) const {
    if (ttl_.count() > 0 && now - e.stored >= ttl_) return false;
    return max_age_.count() <= 0 || e.stored >= bounded_before_ || now - e.stored < max_age_;
  }

  std::optional<ConfigData> Lookup(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (!Fresh(it->second, Clock::now())) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.data;
  }

  // Under mu_.
  void Put(const std::string& key, ConfigData data) {
    const auto now = Clock::now();
    if (ttl_.count() > 0) std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.stored >= ttl_; });
    entries_.insert_or_assign(key, Entry{std::move(data), now});
  }

  std::shared_ptr<utils::logger::Logger> logger_;
  ConfigLoader loader_;
  const std::chrono::nanoseconds ttl_;
  std::mutex mu_;
  // Counts every change to the cache, so a load can tell whether it raced one.
  std::uint64_t epoch_ = 0;             // guarded by mu_
  std::chrono::nanoseconds max_age_{0};  // guarded by mu_
  Clock::time_point bounded_before_;     // guarded by mu_
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<PlatformConfigCache> NewConfigLoadingCache(std::shared_ptr<utils::logger::Logger> logger,
                                                           ConfigLoader loader, std::chrono::nanoseconds ttl) {
  return std::make_shared<Cache>(std::move(logger), std::move(loader), ttl);
}

}  // namespace zv::accessclient::platform_config_cache
