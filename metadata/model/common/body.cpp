#include "metadata/model/common/body.h"

#include <limits>

#include <fmt/format.h>

#include "platform/format/format.h"

namespace zv::metadata::model::common {
namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

Status Reader::Check() const {
  if (body_.is_object()) return Ok();
  return Fail(zv::Errorf("json: cannot unmarshal %s into Go value of type %s", JsonTypeName(body_), entity_));
}

const Json* Reader::Find(std::string_view key) const {
  const Json* found = nullptr;
  for (const auto& [k, v] : body_.items()) {
    if (EqualFoldAscii(k, key)) found = &v;
  }
  return found;
}

Error WrongTypeError(std::string_view entity, std::string_view key, const Json& v, std::string_view want) {
  return zv::Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", JsonTypeName(v), entity, key,
                    want);
}

Status Reader::Str(std::string_view key, std::string& out) const {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(WrongType(key, *v, "string"));
  out = v->get_ref<const std::string&>();
  return Ok();
}

Status Reader::Int(std::string_view key, std::int64_t& out) const {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return Ok();
  }
  return Fail(WrongType(key, *v, "int64"));
}

Status Reader::Bool(std::string_view key, bool& out) const {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(WrongType(key, *v, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status Reader::Time(std::string_view key, DateTime& out) const {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(WrongType(key, *v, "time.Time"));
  auto t = ParseRfc3339(v->get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

void PutStr(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) AppendMember(j, key, v);
}
void PutInt(Json& j, const char* key, std::int64_t v) {
  if (v != 0) AppendMember(j, key, v);
}
void PutBool(Json& j, const char* key, bool v) {
  if (v) AppendMember(j, key, true);
}
void PutTime(Json& j, const char* key, const DateTime& v) { AppendMember(j, key, FormatRfc3339(v)); }
void PutStr(JsonWriter& w, const char* key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}
void PutInt(JsonWriter& w, const char* key, std::int64_t v) {
  if (v == 0) return;
  w.Key(key);
  w.Int(v);
}
void PutBool(JsonWriter& w, const char* key, bool v) {
  if (!v) return;
  w.Key(key);
  w.Bool(true);
}
void PutTime(JsonWriter& w, const char* key, const DateTime& v) {
  w.Key(key);
  w.String(FormatRfc3339(v));
}

std::optional<std::string> NullIfEmpty(const std::string& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

Error ConvertError(const model::dbcommon::DbEntity& entry, std::string_view want) {
  std::string type = "*";
  zv::format::detail::AppendDemangled(type, typeid(entry).name());
  // Kinds are named as the storage layer's row records are.
  if (auto pos = type.rfind("::"); pos != std::string::npos) type = "*dbmodels." + type.substr(pos + 2);
  return zv::Errorf("failed to convert %v of type %s to type *dbmodels.%s",
                            fmt::format("&{{Id:{}}}", entry.Identifier()), type, want);
}

}  // namespace zv::metadata::model::common
