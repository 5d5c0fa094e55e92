#include "metadata/model/package/source/source.h"

namespace zv::metadata::model::package::source {

using Compound = model::records::CompoundSourcesPackageInfoSources;

Result<std::shared_ptr<Model>> Model::FromRequestModel(const common::Json& body) {
  return common::Decode<Model>(body, "PackageSourceEntity", [](const common::Reader& r, Model& m) -> Status {
    if (auto st = r.Str("name", m.Name); !st) return st;
    if (auto st = r.Str("url", m.Url); !st) return st;
    return r.Int("modified", m.Modified);
  });
}

common::Json Model::ToRequestModel() const { return common::RequestTree(*this); }

template <class Out>
void Model::WriteRequestFields(Out& j) const {
  common::PutStr(j, "name", Name);
  common::PutStr(j, "url", Url);
  common::PutInt(j, "modified", Modified);
}
template void Model::WriteRequestFields(common::Json&) const;
template void Model::WriteRequestFields(common::JsonWriter&) const;

model::records::MetadataSource Model::ToDaoModel(std::int64_t id) const {
  model::records::MetadataSource r;
  r.Id = id;
  r.Name = Name;
  r.Url = Url;
  return r;
}

model::records::MetadataPackageInfoSource Model::ToPackageInfoDaoModel(std::int64_t id, std::int64_t package_id,
                                                                   std::int64_t source_id) const {
  model::records::MetadataPackageInfoSource r;
  r.Id = id;
  r.PackageId = package_id;
  r.SourceId = source_id;
  r.Modified = Modified;
  return r;
}

Compound Model::ToCompoundPackageStorageDaoModel(std::int64_t id, std::int64_t package_id,
                                                 std::int64_t source_id) const {
  Compound r;
  r.Id = id;
  r.PackageId = package_id;
  r.SourceId = source_id;
  r.Modified = Modified;
  r.Name = Name;
  r.Url = Url;
  return r;
}

bool Model::IsEqualUpdateabaleFields(const common::DbEntity& stored) const {
  const auto* r = dynamic_cast<const Compound*>(&stored);
  return r != nullptr && r->Modified == Modified;
}

bool Model::IsSameEntity(const common::DbEntity& stored) const {
  const auto* r = dynamic_cast<const Compound*>(&stored);
  return r != nullptr && r->Name == Name;
}

Result<std::shared_ptr<common::DbEntity>> Model::Merge(const common::DbEntity& stored) const {
  const auto* r = dynamic_cast<const Compound*>(&stored);
  if (r == nullptr) return Fail(common::ConvertError(stored, "CompoundSourcesPackageInfoSources"));
  return std::make_shared<Compound>(ToCompoundPackageStorageDaoModel(r->Id, r->PackageId, r->SourceId));
}

}  // namespace zv::metadata::model::package::source
