// The type-erased values of platform configuration entries: a ConfigValue
// holds a value of the entry's type and converts it from and to JSON; a
// ConfigFactory gives a new empty value of an entry's type.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "accessclient/models/json_codec.h"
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

}  // namespace zv::accessclient::platform_config_cache
