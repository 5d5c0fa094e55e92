// The sub-entity models that packages and versions both carry, written once
// over the row kinds of each side: name-value pairs (qualifiers and user
// properties), tags and licenses. Each side's folder names its instances.
//
// Models are plain values owned by the task that built them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/model/common/body.h"
#include "metadata/model/dbcommon/entity.h"
#include "metadata/model/records/compounds.h"
#include "metadata/model/records/records.h"

namespace zv::metadata::model::common {

using model::dbcommon::DbEntity;
using model::dbcommon::EntityModel;

// Models from rows, name and value (NULL as empty); absent gives absent.
template <class M, class Row>
List<M> FromDaoModels(const std::vector<Row>* rows) {
  if (rows == nullptr) return std::nullopt;
  std::vector<std::shared_ptr<M>> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(M::FromDaoModel(r));
  return out;
}

// The bodies of a list, one per model.
template <class M>
Json ToRequestList(const List<M>& list) {
  Json arr = Json::array();
  if (list) {
    for (const auto& m : *list) arr.push_back(m->ToRequestModel());
  }
  return arr;
}

// A copy of a list with a new copy of every element; absent stays absent.
template <class M>
List<M> CopyList(const List<M>& list) {
  if (!list) return std::nullopt;
  std::vector<std::shared_ptr<M>> out;
  out.reserve(list->size());
  for (const auto& m : *list) out.push_back(std::make_shared<M>(*m));
  return out;
}

// Rows of a name-value list for a new parent: ids 0, an empty value NULL.
template <class Row, class M>
std::vector<Row> NameValueRows(const List<M>& list) {
  std::vector<Row> out;
  if (!list) return out;
  for (const auto& m : *list) {
    Row r;
    r.Name = m->Name;
    r.Value = NullIfEmpty(m->Value);
    out.push_back(std::move(r));
  }
  return out;
}

// Rows of a tag list for a new parent: ids 0.
template <class Row, class M>
std::vector<Row> TagRows(const List<M>& list) {
  std::vector<Row> out;
  if (!list) return out;
  for (const auto& m : *list) out.push_back(m->ToDaoModel(0, 0));
  return out;
}

// A list converted element by element into models of another side that
// share the field names `copy` copies; absent gives absent.
template <class To, class From, class F>
List<To> ConvertList(const List<From>& list, F copy) {
  if (!list) return std::nullopt;
  std::vector<std::shared_ptr<To>> out;
  out.reserve(list->size());
  for (const auto& from : *list) {
    auto to = std::make_shared<To>();
    copy(*from, *to);
    out.push_back(std::move(to));
  }
  return out;
}

// Traits: the row kind, its parent-id member and the names used in errors.
//   using Row = ...; static constexpr std::int64_t Row::*kParent;
//   static constexpr std::string_view kRowName, kEntityName;
template <class Traits>
class NameValueModel : public EntityModel {
 public:
  using Row = typename Traits::Row;
  std::string Name;
  std::string Value;

  static Result<std::shared_ptr<NameValueModel>> FromRequestModel(const Json& body) {
    return Decode<NameValueModel>(body, Traits::kEntityName, [](const Reader& r, NameValueModel& m) -> Status {
      if (auto st = r.Str("name", m.Name); !st) return st;
      return r.Str("value", m.Value);
    });
  }
  static std::shared_ptr<NameValueModel> FromDaoModel(const Row& row) {
    auto m = std::make_shared<NameValueModel>();
    m->Name = row.Name;
    m->Value = row.Value.value_or("");
    return m;
  }
  Json ToRequestModel() const { return RequestTree(*this); }
  template <class Out>
  void WriteRequestFields(Out& j) const {
    PutStr(j, "name", Name);
    PutStr(j, "value", Value);
  }
  // The row with the value always present, also when empty.
  Row ToDaoModel(std::int64_t id, std::int64_t parent_id) const {
    Row r;
    r.Id = id;
    r.*Traits::kParent = parent_id;
    r.Name = Name;
    r.Value = Value;
    return r;
  }

  bool IsEqualUpdateabaleFields(const DbEntity& stored) const override {
    return dynamic_cast<const Row*>(&stored) != nullptr;
  }
  bool IsSameEntity(const DbEntity& stored) const override {
    const auto* r = dynamic_cast<const Row*>(&stored);
    return r != nullptr && r->Name == Name && r->Value.value_or("") == Value;
  }
  Result<std::shared_ptr<DbEntity>> Merge(const DbEntity& stored) const override {
    const auto* r = dynamic_cast<const Row*>(&stored);
    if (r == nullptr) return Fail(ConvertError(stored, Traits::kRowName));
    return std::make_shared<Row>(ToDaoModel(r->Id, r->*Traits::kParent));
  }
};

template <class Traits>
class TagModel : public EntityModel {
 public:
  using Row = typename Traits::Row;
  std::string Value;

  static Result<std::shared_ptr<TagModel>> FromRequestModel(const Json& body) {
    return Decode<TagModel>(body, Traits::kEntityName,
                            [](const Reader& r, TagModel& m) -> Status { return r.Str("value", m.Value); });
  }
  static std::shared_ptr<TagModel> FromDaoModel(const Row& row) {
    auto m = std::make_shared<TagModel>();
    m->Value = row.Value;
    return m;
  }
  Json ToRequestModel() const { return RequestTree(*this); }
  template <class Out>
  void WriteRequestFields(Out& j) const {
    PutStr(j, "value", Value);
  }
  Row ToDaoModel(std::int64_t id, std::int64_t parent_id) const {
    Row r;
    r.Id = id;
    r.*Traits::kParent = parent_id;
    r.Value = Value;
    return r;
  }

  bool IsEqualUpdateabaleFields(const DbEntity& stored) const override {
    return dynamic_cast<const Row*>(&stored) != nullptr;
  }
  bool IsSameEntity(const DbEntity& stored) const override {
    const auto* r = dynamic_cast<const Row*>(&stored);
    return r != nullptr && r->Value == Value;
  }
  Result<std::shared_ptr<DbEntity>> Merge(const DbEntity& stored) const override {
    const auto* r = dynamic_cast<const Row*>(&stored);
    if (r == nullptr) return Fail(ConvertError(stored, Traits::kRowName));
    return std::make_shared<Row>(ToDaoModel(r->Id, r->*Traits::kParent));
  }
};

// Traits: using Compound (the joined link row), static constexpr
// std::int64_t Compound::*kParent, kCompoundName.
template <class Traits>
class LicenseModel : public EntityModel {
 public:
  using Compound = typename Traits::Compound;
  std::string Name;
  std::string Description;
  std::string Url;
  std::int64_t Modified = 0;
  std::string Source;

  static Result<std::shared_ptr<LicenseModel>> FromRequestModel(const Json& body) {
    return Decode<LicenseModel>(body, "LicenseEntity", [](const Reader& r, LicenseModel& m) -> Status {
      if (auto st = r.Str("name", m.Name); !st) return st;
      if (auto st = r.Str("description", m.Description); !st) return st;
      if (auto st = r.Str("url", m.Url); !st) return st;
      if (auto st = r.Int("modified", m.Modified); !st) return st;
      return r.Str("source", m.Source);
    });
  }
  Json ToRequestModel() const { return RequestTree(*this); }
  template <class Out>
  void WriteRequestFields(Out& j) const {
    PutStr(j, "name", Name);
    PutStr(j, "description", Description);
    PutStr(j, "url", Url);
    PutInt(j, "modified", Modified);
    PutStr(j, "source", Source);
  }
  model::records::MetadataLicense ToDaoModel(std::int64_t id) const {
    model::records::MetadataLicense r;
    r.Id = id;
    r.Name = Name;
    r.Description = NullIfEmpty(Description);
    r.Url = NullIfEmpty(Url);
    return r;
  }
  model::records::MetadataPackageLicense ToPackageDaoModel(std::int64_t id, std::int64_t package_id,
                                                       const std::string& license_name) const {
    model::records::MetadataPackageLicense r;
    r.Id = id;
    r.PackageId = package_id;
    r.Name = license_name;
    r.Source = Source;
    r.Modified = Modified;
    return r;
  }
  // The link row with this license's name, source and modified time and the
  // license's description and url.
  Compound ToCompound(std::int64_t id, std::int64_t parent_id) const {
    Compound r;
    r.Id = id;
    r.*Traits::kParent = parent_id;
    r.Name = Name;
    r.Source = Source;
    r.Modified = Modified;
    r.Description = NullIfEmpty(Description);
    r.Url = NullIfEmpty(Url);
    return r;
  }
  bool Equals(const LicenseModel& o) const {
    return Name == o.Name && Description == o.Description && Url == o.Url && Source == o.Source &&
           Modified == o.Modified;
  }

  bool IsEqualUpdateabaleFields(const DbEntity& stored) const override {
    const auto* r = dynamic_cast<const Compound*>(&stored);
    return r != nullptr && r->Modified == Modified && r->Source == Source;
  }
  bool IsSameEntity(const DbEntity& stored) const override {
    const auto* r = dynamic_cast<const Compound*>(&stored);
    return r != nullptr && r->Name == Name;
  }
  Result<std::shared_ptr<DbEntity>> Merge(const DbEntity& stored) const override {
    const auto* r = dynamic_cast<const Compound*>(&stored);
    if (r == nullptr) return Fail(ConvertError(stored, Traits::kCompoundName));
    return std::make_shared<Compound>(ToCompound(r->Id, r->*Traits::kParent));
  }
};

}  // namespace zv::metadata::model::common
