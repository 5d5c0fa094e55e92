// The JSON form of the access client's records, driven by one field table
// per record (JsonSchema<T>):
//
// - writing: members in table order; a field marked omit is left out when it
//   holds its zero value (empty text, 0, false, an empty list or map, an
//   absent optional record);
// - reading: each member of the object, in document order, goes to the field
//   of exactly that key or, failing that, of that key in another letter case;
//   members that match no field are ignored; null leaves a field unchanged
//   (and empties lists, maps and optionals); a value of the wrong JSON type
//   is an error, though the other members are still read, and the first such
//   error is returned.
//
// Error texts follow the platform's other services: "json: cannot unmarshal
// number into Go struct field UserResponse.username of type string".
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/strings/strings.h"

namespace zv::accessclient::models {

using ordered_json = nlohmann::ordered_json;

// Specialised by each record: a `kName` ("UserResponse") and a `Fields()`
// returning a tuple of JsonField.
template <class T>
struct JsonSchema;

template <class T, class V>
struct JsonField {
  std::string_view key;
  V T::*member;
  bool omit;
};

template <class T, class V>
constexpr JsonField<T, V> Field(std::string_view key, V T::*member) {
  return {key, member, false};
}
template <class T, class V>
constexpr JsonField<T, V> OmitEmpty(std::string_view key, V T::*member) {
  return {key, member, true};
}

namespace json_internal {

template <class T>
concept Record = requires { JsonSchema<T>::Fields(); };

// Where a decoding error is found, for its message.
struct DecodeState {
  std::string struct_name;  // innermost record
  std::string path;         // JSON keys from the root record, dotted
  std::optional<Error> first_error;
};

// "string", "number", "bool", "array" or "object".
std::string JsonKind(const ordered_json& j);
// Records the first mismatch: `value` (JsonKind, or "number 1.5") met where
// `type` belongs.
void TypeMismatch(DecodeState& st, std::string_view value, std::string_view type);
inline void TypeError(DecodeState& st, const ordered_json& j, std::string_view type) {
  TypeMismatch(st, JsonKind(j), type);
}
Result<ordered_json> ParseText(std::string_view text);

template <class V>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string_view TypeName() { return "string"; }
  static bool IsZero(const std::string& v) { return v.empty(); }
  static ordered_json Encode(const std::string& v) { return v; }
  static void Decode(const ordered_json& j, std::string& v, DecodeState& st) {
    if (j.is_null()) return;
    if (!j.is_string()) return TypeError(st, j, TypeName());
    v = j.get<std::string>();
  }
};

template <>
struct Codec<bool> {
  static std::string_view TypeName() { return "bool"; }
  static bool IsZero(bool v) { return !v; }
  static ordered_json Encode(bool v) { return v; }
  static void Decode(const ordered_json& j, bool& v, DecodeState& st) {
    if (j.is_null()) return;
    if (!j.is_boolean()) return TypeError(st, j, TypeName());
    v = j.get<bool>();
  }
};

// Whole numbers only, within the range of the field's type.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  static std::string_view TypeName() { return sizeof(I) == 8 ? "int64" : "int"; }
  static bool IsZero(I v) { return v == 0; }
  static ordered_json Encode(I v) { return static_cast<std::int64_t>(v); }
  static void Decode(const ordered_json& j, I& v, DecodeState& st) {
    if (j.is_null()) return;
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      const auto n = j.get<std::int64_t>();
      if (n >= std::numeric_limits<I>::min() && n <= std::numeric_limits<I>::max()) {
        v = static_cast<I>(n);
        return;
      }
    }
    if (j.is_number_unsigned() && j.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      v = static_cast<I>(j.get<std::uint64_t>());
      return;
    }
    // A fraction or a number beyond int64 is named with its text.
    if (j.is_number()) return TypeMismatch(st, "number " + j.dump(), TypeName());
    TypeError(st, j, TypeName());
  }
};

template <class E>
struct Codec<std::vector<E>> {
  static std::string TypeName() { return "[]" + std::string(Codec<E>::TypeName()); }
  static bool IsZero(const std::vector<E>& v) { return v.empty(); }
  static ordered_json Encode(const std::vector<E>& v) {
    ordered_json out = ordered_json::array();
    for (const auto& e : v) out.push_back(Codec<E>::Encode(e));
    return out;
  }
  static void Decode(const ordered_json& j, std::vector<E>& v, DecodeState& st) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_array()) return TypeError(st, j, TypeName());
    v.clear();
    for (const auto& item : j) {
      E e{};
      Codec<E>::Decode(item, e, st);
      v.push_back(std::move(e));
    }
  }
};

template <class E>
struct Codec<std::map<std::string, E>> {
  static std::string TypeName() { return "map[string]" + std::string(Codec<E>::TypeName()); }
  static bool IsZero(const std::map<std::string, E>& v) { return v.empty(); }
  static ordered_json Encode(const std::map<std::string, E>& v) {
    ordered_json out = ordered_json::object();
    for (const auto& [k, e] : v) out[k] = Codec<E>::Encode(e);
    return out;
  }
  static void Decode(const ordered_json& j, std::map<std::string, E>& v, DecodeState& st) {
    if (j.is_null()) {
      v.clear();
      return;
    }
    if (!j.is_object()) return TypeError(st, j, TypeName());
    for (const auto& [k, item] : j.items()) {
      E e{};
      Codec<E>::Decode(item, e, st);
      v[k] = std::move(e);
    }
  }
};

template <class E>
struct Codec<std::optional<E>> {
  static std::string TypeName() { return "*" + std::string(Codec<E>::TypeName()); }
  static bool IsZero(const std::optional<E>& v) { return !v.has_value(); }
  static ordered_json Encode(const std::optional<E>& v) { return v ? Codec<E>::Encode(*v) : ordered_json(nullptr); }
  static void Decode(const ordered_json& j, std::optional<E>& v, DecodeState& st) {
    if (j.is_null()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    Codec<E>::Decode(j, *v, st);
  }
};

template <Record T>
struct Codec<T> {
  static std::string TypeName() { return "models." + std::string(JsonSchema<T>::kName); }
  // Records are always written, whatever they hold.
  static bool IsZero(const T&) { return false; }

  static ordered_json Encode(const T& v) {
    ordered_json out = ordered_json::object();
    std::apply([&](const auto&... f) { (EncodeField(out, v, f), ...); }, JsonSchema<T>::Fields());
    return out;
  }

  static void Decode(const ordered_json& j, T& v, DecodeState& st) {
    if (j.is_null()) return;
    if (!j.is_object()) return TypeError(st, j, TypeName());
    const std::string saved_name = std::move(st.struct_name);
    const std::string saved_path = st.path;
    st.struct_name = std::string(JsonSchema<T>::kName);
    const auto fields = JsonSchema<T>::Fields();
    for (const auto& [key, item] : j.items()) {
      bool done = false;
      // An exact key wins over one in another letter case.
      std::apply([&](const auto&... f) { ((done = done || DecodeField(key, item, v, f, st, false)), ...); }, fields);
      if (!done) {
        std::apply([&](const auto&... f) { ((done = done || DecodeField(key, item, v, f, st, true)), ...); }, fields);
      }
      st.path = saved_path;
    }
    st.struct_name = saved_name;
  }

 private:
  template <class V>
  static void EncodeField(ordered_json& out, const T& v, const JsonField<T, V>& f) {
    const V& value = v.*(f.member);
    if (f.omit && Codec<V>::IsZero(value)) return;
    out[std::string(f.key)] = Codec<V>::Encode(value);
  }

  template <class V>
  static bool DecodeField(const std::string& key, const ordered_json& item, T& v, const JsonField<T, V>& f,
                          DecodeState& st, bool fold) {
    if (fold ? !::zv::platform::strings::EqualFoldAscii(key, f.key) : key != f.key) return false;
    st.path = st.path.empty() ? std::string(f.key) : st.path + "." + std::string(f.key);
    Codec<V>::Decode(item, v.*(f.member), st);
    return true;
  }
};

}  // namespace json_internal

// The JSON value of a record (or of any value the codec knows).
template <class T>
ordered_json ToJson(const T& value) {
  return json_internal::Codec<T>::Encode(value);
}

// The compact JSON text of a record.
template <class T>
std::string Marshal(const T& value) {
  return ToJson(value).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Reads a JSON value into `out` (see the rules above); fields absent from
// the JSON keep their values.
template <class T>
Status FromJson(const ordered_json& j, T& out) {
  json_internal::DecodeState st;
  json_internal::Codec<T>::Decode(j, out, st);
  if (st.first_error) return Fail(*st.first_error);
  return Ok();
}

// Reads JSON text into `out`. Malformed JSON changes nothing and fails.
template <class T>
Status UnmarshalInto(std::string_view text, T& out) {
  auto j = json_internal::ParseText(text);
  if (!j) return Fail(j.error());
  return FromJson(*j, out);
}

// A new record read from JSON text.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  T out{};
  if (auto st = UnmarshalInto(text, out); !st) return Fail(st.error());
  return out;
}

}  // namespace zv::accessclient::models
