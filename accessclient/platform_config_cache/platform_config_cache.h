// The cache of platform configuration entries: entry name to its decoded
// value and revision, filled through a loader on a miss.
//
// Values are type-erased (ConfigValue); a ConfigFactory gives a new empty
// value of an entry's type into which JSON is decoded. Cached values are
// never handed out for change: readers get their own copy (Clone). Safe to
// share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "accessclient/models/json_codec.h"
#include "accessclient/utils/logger/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::platform_config_cache {

class ConfigValue {
 public:
  virtual ~ConfigValue() = default;
  virtual Status FromJson(const std::string& text) = 0;
  virtual Result<std::string> ToJson() const = 0;
  virtual std::shared_ptr<ConfigValue> Clone() const = 0;
  // The value's type name, as log lines show it.
  virtual std::string TypeName() const = 0;
};

// The demangled name of a type.
std::string DemangledName(const std::type_info& type);

// A value of T: records of the access client's JSON codec use it, any other
// type nlohmann's to_json/from_json.
template <class T>
class TypedConfig final : public ConfigValue {
 public:
  TypedConfig() = default;
  explicit TypedConfig(T v) : value(std::move(v)) {}

  Status FromJson(const std::string& text) override {
    if constexpr (models::json_internal::Record<T>) {
      T fresh{};
      if (auto st = models::UnmarshalInto(text, fresh); !st) return st;
      value = std::move(fresh);
      return Ok();
    } else {
      try {
        value = nlohmann::json::parse(text).get<T>();
        return Ok();
      } catch (const std::exception& e) {
        return Fail(zv::Error(e.what()));
      }
    }
  }
  Result<std::string> ToJson() const override {
    if constexpr (models::json_internal::Record<T>) {
      return models::Marshal(value);
    } else {
      try {
        return nlohmann::json(value).dump();
      } catch (const std::exception& e) {
        return Fail(zv::Error(e.what()));
      }
    }
  }
  std::shared_ptr<ConfigValue> Clone() const override { return std::make_shared<TypedConfig<T>>(value); }
  std::string TypeName() const override { return DemangledName(typeid(T)); }

  T value{};
};

// A new empty value of an entry's type.
using ConfigFactory = std::function<std::shared_ptr<ConfigValue>()>;

template <class T>
ConfigFactory FactoryOf() {
  return [] { return std::make_shared<TypedConfig<T>>(); };
}

// The T inside a value; null when the value is of another type or absent.
template <class T>
T* ConfigAs(const std::shared_ptr<ConfigValue>& v) {
  auto* typed = dynamic_cast<TypedConfig<T>*>(v.get());
  return typed ? &typed->value : nullptr;
}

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
  virtual void StoreConfig(const zv::Context& ctx, const std::string& key, std::shared_ptr<const ConfigValue> value,
                           std::int64_t revision) = 0;
};

// `ttl`: negative 300 s, 0 never expire, positive expire that long after
// being stored.
std::shared_ptr<PlatformConfigCache> NewConfigLoadingCache(std::shared_ptr<utils::logger::Logger> logger,
                                                           ConfigLoader loader, std::chrono::nanoseconds ttl);

}  // namespace zv::accessclient::platform_config_cache
