// Filling a program's configuration record from the resolved configuration.
//
// A record type describes itself with a Fields<T> table that binds each
// configuration name (matched without regard to case, one nesting level per
// key part) to a member:
//
//   struct Rotation { int max_files = 10; std::chrono::nanoseconds timeout{}; };
//   struct Logging { std::string level; Rotation rotation;
//                    std::map<std::string, Package> packages; };
//   const auto kRotation = Fields<Rotation>()
//       .Add("maxFiles", &Rotation::max_files)
//       .Add("timeout", &Rotation::timeout);   // "30s", or a number of nanoseconds
//   const auto kLogging = Fields<Logging>()
//       .Add("level", &Logging::level)
//       .Add("rotation", &Logging::rotation, kRotation)
//       .Add("packages", &Logging::packages, kPackage);
//   holder->Unmarshal(Bind(logging, kLogging));
//
// Decoding is weakly typed: a text fills a number (a prefix such as 0x
// selects the base), a boolean (1, t, T, TRUE, true, True, 0, f, F, FALSE,
// false, False; an empty text is false) or a duration ("30s", "1h30m"); a
// number fills a duration as nanoseconds; booleans fill texts and numbers as
// 1 or 0; numbers fill texts in decimal without exponent; a text fills a list
// by splitting at "," (an empty text gives an empty list) and any other
// single value fills a list as a list of one. Fields without a key and null
// values leave the member as it was; keys without a field are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "commons/sysconfig/value.h"
#include "platform/core/result.h"
#include "platform/strings/strings.h"

namespace zv::commons::sysconfig {

// Configuration data nested by key parts: a value, or named children.
struct Tree {
  std::optional<Value> leaf;
  std::map<std::string, Tree> children;
};

namespace decode {

using Errors = std::vector<std::string>;

// Conversions of one value; each appends its message to `errs` on failure
// and leaves `out` alone. `path` names the key in messages.
void ToString(const Value& v, std::string& out, const std::string& path, Errors& errs);
void ToBool(const Value& v, bool& out, const std::string& path, Errors& errs);
void ToInt(const Value& v, std::int64_t& out, int bits, const std::string& path, Errors& errs);
void ToUint(const Value& v, std::uint64_t& out, int bits, const std::string& path, Errors& errs);
void ToFloat(const Value& v, double& out, int bits, const std::string& path, Errors& errs);
void ToDuration(const Value& v, std::chrono::nanoseconds& out, const std::string& path, Errors& errs);
// The elements a value gives to a list field.
std::vector<Value> ToList(const Value& v);
// The message for a value where a mapping is expected, and the reverse.
std::string ExpectedMap(const std::string& path, const Value& v);
std::string ExpectedValue(const std::string& path, std::string_view type);
// The error Unmarshal returns for the collected messages.
Error Combine(const Errors& errs);

template <class M>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class M>
struct IsMap : std::false_type {};
template <class V, class C, class A>
struct IsMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class M>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, std::string>) return "string";
  else if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (IsDuration<M>::value) return "time.Duration";
  else if constexpr (std::is_integral_v<M>) return std::is_signed_v<M> ? "int" : "uint";
  else if constexpr (std::is_floating_point_v<M>) return "float64";
  else if constexpr (IsVector<M>::value) return "slice";
  else return "struct";
}

// Fills a member of a value-like type (scalar, duration, list or map of
// those) from `t`.
template <class M>
void Fill(const Tree& t, M& out, const std::string& path, Errors& errs) {
  if constexpr (IsMap<M>::value) {
    if (t.leaf) {
      if (!t.leaf->IsNull()) errs.push_back(ExpectedMap(path, *t.leaf));
      return;
    }
    for (const auto& [k, sub] : t.children) Fill(sub, out[k], path + "." + k, errs);
    return;
  } else {
    if (!t.leaf) {
      errs.push_back(ExpectedValue(path, TypeName<M>()));
      return;
    }
    const sysconfig::Value& v = *t.leaf;
    if (v.IsNull()) return;
    if constexpr (std::is_same_v<M, std::string>) {
      ToString(v, out, path, errs);
    } else if constexpr (std::is_same_v<M, bool>) {
      ToBool(v, out, path, errs);
    } else if constexpr (IsDuration<M>::value) {
      std::chrono::nanoseconds d{};
      std::size_t before = errs.size();
      ToDuration(v, d, path, errs);
      if (errs.size() == before) out = std::chrono::duration_cast<M>(d);
    } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
      std::int64_t i = out;
      ToInt(v, i, static_cast<int>(sizeof(M) * 8), path, errs);
      out = static_cast<M>(i);
    } else if constexpr (std::is_integral_v<M>) {
      std::uint64_t u = out;
      ToUint(v, u, static_cast<int>(sizeof(M) * 8), path, errs);
      out = static_cast<M>(u);
    } else if constexpr (std::is_floating_point_v<M>) {
      double d = out;
      ToFloat(v, d, static_cast<int>(sizeof(M) * 8), path, errs);
      out = static_cast<M>(d);
    } else if constexpr (IsVector<M>::value) {
      M list;
      std::vector<sysconfig::Value> items = ToList(v);
      for (std::size_t i = 0; i < items.size(); ++i) {
        typename M::value_type e{};
        Fill(Tree{items[i], {}}, e, path + "[" + std::to_string(i) + "]", errs);
        list.push_back(std::move(e));
      }
      out = std::move(list);
    } else {
      static_assert(sizeof(M) == 0, "unsupported configuration field type; bind it with a Fields table");
    }
  }
}

}  // namespace decode

// The binding table of a record type T.
template <class T>
class Fields {
 public:
  using DecodeFunc = std::function<void(const Tree&, T&, const std::string& path, decode::Errors&)>;

  // A scalar, duration, list, or map from name to scalar.
  template <class M>
  Fields& Add(std::string name, M T::*member) {
    return Bind(std::move(name), [member](const Tree& t, T& rec, const std::string& path, decode::Errors& errs) {
      decode::Fill(t, rec.*member, path, errs);
    });
  }

  // A nested record.
  template <class M>
  Fields& Add(std::string name, M T::*member, Fields<M> nested) {
    return Bind(std::move(name), [member, nested = std::move(nested)](const Tree& t, T& rec, const std::string& path,
                                                                      decode::Errors& errs) {
      nested.Decode(t, rec.*member, path, errs);
    });
  }

  // A map from name to nested record.
  template <class V>
  Fields& Add(std::string name, std::map<std::string, V> T::*member, Fields<V> nested) {
    return Bind(std::move(name), [member, nested = std::move(nested)](const Tree& t, T& rec, const std::string& path,
                                                                      decode::Errors& errs) {
      if (t.leaf) {
        if (!t.leaf->IsNull()) errs.push_back(decode::ExpectedMap(path, *t.leaf));
        return;
      }
      for (const auto& [k, sub] : t.children) nested.Decode(sub, (rec.*member)[k], path + "." + k, errs);
    });
  }

  // Fills `out` from `t`; messages of failed conversions go to `errs`.
  void Decode(const Tree& t, T& out, const std::string& path, decode::Errors& errs) const {
    if (t.leaf) {
      if (!t.leaf->IsNull()) errs.push_back(decode::ExpectedMap(path, *t.leaf));
      return;
    }
    for (const auto& [key, sub] : t.children) {
      auto it = fields_.find(platform::strings::ToLowerAscii(key));
      if (it == fields_.end()) continue;
      it->second(sub, out, path.empty() ? key : path + "." + key, errs);
    }
  }

 private:
  Fields& Bind(std::string name, DecodeFunc fn) {
    fields_[platform::strings::ToLowerAscii(name)] = std::move(fn);
    return *this;
  }

  std::map<std::string, DecodeFunc> fields_;
};

// What Unmarshal fills: a record with its binding table.
class Record {
 public:
  virtual ~Record() = default;
  // Fills the record from `data`; the combined conversion errors, if any.
  virtual Status Decode(const Tree& data) const = 0;
};

template <class T>
class BoundRecord final : public Record {
 public:
  BoundRecord(T& record, const Fields<T>& fields) : record_(record), fields_(fields) {}
  Status Decode(const Tree& data) const override {
    decode::Errors errs;
    fields_.Decode(data, record_, "", errs);
    if (!errs.empty()) return std::unexpected(decode::Combine(errs));
    return Ok();
  }

 private:
  T& record_;
  const Fields<T>& fields_;
};

// `record` with its table, for Holder::Unmarshal. Both must outlive the call.
template <class T>
BoundRecord<T> Bind(T& record, const Fields<T>& fields) {
  return BoundRecord<T>(record, fields);
}

}  // namespace zv::commons::sysconfig
