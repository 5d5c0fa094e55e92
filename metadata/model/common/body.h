// Reading and writing the JSON bodies of the entity models.
//
// Reading: keys match without regard to ASCII letter case (the last match
// wins), unknown keys are ignored, null leaves a field as it is (an absent
// list or record), and a value of the wrong JSON type is a decode error,
// never an exception. Writing: keys in the order written, empty values left
// out by the Put helpers.
//
// A Reader borrows the body it reads; both belong to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "metadata/model/common/datetime.h"
#include "metadata/model/dbcommon/entity.h"
#include "platform/core/result.h"
#include "platform/encoding/json_writer.h"

namespace zv::metadata::model::common {

using Json = nlohmann::ordered_json;

// A list a model holds by reference: absent (nothing given) or present,
// possibly empty. Elements are shared between copies of the list.
template <class T>
using List = std::optional<std::vector<std::shared_ptr<T>>>;

// The name of the JSON type of `v` as the decode errors and the version
// patch errors write it ("string", "number", "bool", "array", "object").
std::string JsonTypeName(const Json& v);

// The error for a value of the wrong JSON type under `key` of `entity`.
Error WrongTypeError(std::string_view entity, std::string_view key, const Json& v, std::string_view want);

// `v` (the value under `key` of `entity`, null when absent) as an array of
// objects, each decoded by `decode`; null elements are left out. Absent or
// null gives an absent list.
template <class T>
Status DecodeList(const Json* v, std::string_view entity, std::string_view key,
                  const std::function<Result<std::shared_ptr<T>>(const Json&)>& decode, List<T>& out) {
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(WrongTypeError(entity, key, *v, "array"));
  out.emplace();
  out->reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) continue;
    auto m = decode(e);
    if (!m) return Fail(m.error());
    out->push_back(std::move(*m));
  }
  return Ok();
}

class Reader {
 public:
  // Reads `body`, named `entity` in errors. A body that is not an object is
  // refused by Check.
  Reader(const Json& body, std::string_view entity) : body_(body), entity_(entity) {}

  // Fails unless the body is a JSON object.
  Status Check() const;
  // The value of the last key equal to `key` without regard to case; null
  // when none.
  const Json* Find(std::string_view key) const;

  Status Str(std::string_view key, std::string& out) const;
  Status Int(std::string_view key, std::int64_t& out) const;
  Status Bool(std::string_view key, bool& out) const;
  // A JSON string in RFC 3339; null leaves `out` as it is.
  Status Time(std::string_view key, DateTime& out) const;

  // An array of objects, each decoded by `decode`; null elements are left
  // out. Absent or null gives an absent list.
  template <class T>
  Status List(std::string_view key, const std::function<Result<std::shared_ptr<T>>(const Json&)>& decode,
              common::List<T>& out) const {
    return DecodeList<T>(Find(key), entity_, key, decode, out);
  }

  // An object decoded by `decode`; absent or null gives null.
  template <class T>
  Status Object(std::string_view key, const std::function<Result<std::shared_ptr<T>>(const Json&)>& decode,
                std::shared_ptr<T>& out) const {
    const Json* v = Find(key);
    if (v == nullptr || v->is_null()) return Ok();
    auto m = decode(*v);
    if (!m) return Fail(m.error());
    out = std::move(*m);
    return Ok();
  }

 private:
  Error WrongType(std::string_view key, const Json& v, std::string_view want) const {
    return WrongTypeError(entity_, key, v, want);
  }

  const Json& body_;
  std::string entity_;
};

// Decodes `body` as an object with `fill` (a chain of Reader calls).
template <class T>
Result<std::shared_ptr<T>> Decode(const Json& body, std::string_view entity,
                                  const std::function<Status(const Reader&, T&)>& fill) {
  Reader r(body, entity);
  if (auto st = r.Check(); !st) return Fail(st.error());
  auto m = std::make_shared<T>();
  if (auto st = fill(r, *m); !st) return Fail(st.error());
  return m;
}

// Writing: a model's `template <class Out> void WriteRequestFields(Out& o)
// const` puts its members with the Put helpers into `o`, an open object:
// either a Json object (the tree) or a JsonWriter (the same body as text,
// byte for byte the tree's dump(-1, ' ', false, error_handler_t::replace)).
using JsonWriter = platform::encoding::JsonWriter;

// Put helpers: the key is left out for empty text, 0, false, an absent or
// empty list, a null record. `j` is an object that does not hold the key yet
// (each key is put once, while the object is built): the member is appended
// without a search for the key.
void PutStr(Json& j, const char* key, const std::string& v);
void PutInt(Json& j, const char* key, std::int64_t v);
void PutBool(Json& j, const char* key, bool v);
// Date-times are always written.
void PutTime(Json& j, const char* key, const DateTime& v);
void PutStr(JsonWriter& w, const char* key, const std::string& v);
void PutInt(JsonWriter& w, const char* key, std::int64_t v);
void PutBool(JsonWriter& w, const char* key, bool v);
void PutTime(JsonWriter& w, const char* key, const DateTime& v);
// Appends the member `key` to the object `j` (see the Put helpers).
inline void AppendMember(Json& j, const char* key, Json value) {
  j.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

// The body of `m` as a JSON object.
template <class M>
Json RequestTree(const M& m) {
  Json j = Json::object();
  m.WriteRequestFields(j);
  return j;
}
// The body of `m` as JSON text: the dump of RequestTree(m).
template <class M>
std::string RequestText(const M& m) {
  JsonWriter w;
  w.BeginObject();
  m.WriteRequestFields(w);
  w.EndObject();
  return w.Take();
}

// A list of models, each as an object of its request fields.
template <class T>
void PutList(Json& j, const char* key, const List<T>& list) {
  if (!list || list->empty()) return;
  Json arr = Json::array();
  auto& items = arr.get_ref<Json::array_t&>();
  items.reserve(list->size());
  for (const auto& e : *list) items.push_back(RequestTree(*e));
  AppendMember(j, key, std::move(arr));
}
template <class T>
void PutList(JsonWriter& w, const char* key, const List<T>& list) {
  if (!list || list->empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const auto& e : *list) {
    w.BeginObject();
    e->WriteRequestFields(w);
    w.EndObject();
  }
  w.EndArray();
}
// A record as an object of its request fields.
template <class T>
void PutObject(Json& j, const char* key, const std::shared_ptr<T>& rec) {
  if (rec) AppendMember(j, key, RequestTree(*rec));
}
template <class T>
void PutObject(JsonWriter& w, const char* key, const std::shared_ptr<T>& rec) {
  if (!rec) return;
  w.Key(key);
  w.BeginObject();
  rec->WriteRequestFields(w);
  w.EndObject();
}

// A nullable column from text: absent for the empty text.
std::optional<std::string> NullIfEmpty(const std::string& v);

// The Merge error for a stored entry of another kind than `want`.
Error ConvertError(const model::dbcommon::DbEntity& entry, std::string_view want);

}  // namespace zv::metadata::model::common
