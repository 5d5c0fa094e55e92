// Private to the blob library: reading members of a decoded JSON object
// as a Go decoder would (absent or null leaves the field as it is, a value
// of another type is refused).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/encoding/json_string.h"
#include "platform/format/format.h"

namespace zv::replicator::blob::internal {

inline zv::Error TypeError(std::string_view field) {
  return zv::Error(zv::format::Sprintf("json: cannot unmarshal field %s", field), zv::ErrorKind::kInvalidArgument);
}

inline const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

inline bool IsInt64(const nlohmann::json& v) {
  return v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX);
}

inline zv::Status Str(const nlohmann::json& j, const char* key, std::string& out) {
  const nlohmann::json* v = Member(j, key);
  if (v == nullptr) return zv::Ok();
  if (!v->is_string()) return zv::Fail(TypeError(key));
  out = v->get<std::string>();
  return zv::Ok();
}

inline zv::Status Int(const nlohmann::json& j, const char* key, std::int64_t& out) {
  const nlohmann::json* v = Member(j, key);
  if (v == nullptr) return zv::Ok();
  if (!IsInt64(*v)) return zv::Fail(TypeError(key));
  out = v->get<std::int64_t>();
  return zv::Ok();
}

// Appends `text` as a JSON string, invalid UTF-8 replaced as the JSON
// library's encoder replaces it.
inline void AppendJsonString(std::string& out, std::string_view text) {
  zv::platform::encoding::AppendJsonString(out, text, zv::platform::encoding::InvalidUtf8::kPerSequence);
}

}  // namespace zv::replicator::blob::internal
