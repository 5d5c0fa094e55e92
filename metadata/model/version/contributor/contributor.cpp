#include "metadata/model/version/contributor/contributor.h"

namespace zv::metadata::model::version::contributor {

using Compound = model::records::CompoundContributorVersionContributor;

Result<std::shared_ptr<Model>> Model::FromRequestModel(const common::Json& body) {
  return common::Decode<Model>(body, "VersionContributorEntity", [](const common::Reader& r, Model& m) -> Status {
    if (auto st = r.Str("name", m.Name); !st) return st;
    if (auto st = r.Str("type", m.Type); !st) return st;
    if (auto st = r.Str("email", m.Email); !st) return st;
    return r.Str("url", m.Url);
  });
}

common::Json Model::ToRequestModel() const { return common::RequestTree(*this); }

template <class Out>
void Model::WriteRequestFields(Out& j) const {
  common::PutStr(j, "name", Name);
  common::PutStr(j, "type", Type);
  common::PutStr(j, "email", Email);
  common::PutStr(j, "url", Url);
}
template void Model::WriteRequestFields(common::Json&) const;
template void Model::WriteRequestFields(common::JsonWriter&) const;

model::records::MetadataContributor Model::ToDaoModel(std::int64_t id) const {
  model::records::MetadataContributor r;
  r.Id = id;
  r.Name = Name;
  r.Type = Type;
  r.Email = common::NullIfEmpty(Email);
  r.Url = common::NullIfEmpty(Url);
  return r;
}

model::records::MetadataVersionContributor Model::ToVersionDaoModel(std::int64_t id, std::int64_t version_id,
                                                                std::int64_t contributor_id) const {
  model::records::MetadataVersionContributor r;
  r.Id = id;
  r.VersionId = version_id;
  r.ContributorId = contributor_id;
  return r;
}

Compound Model::ToCompoundVersionRepoDaoModel(std::int64_t id, std::int64_t version_id,
                                              std::int64_t contributor_id) const {
  Compound r;
  r.Id = id;
  r.VersionId = version_id;
  r.ContributorId = contributor_id;
  r.Name = Name;
  r.Type = Type;
  r.Email = common::NullIfEmpty(Email);
  r.Url = common::NullIfEmpty(Url);
  return r;
}

bool Model::IsEqualUpdateabaleFields(const common::DbEntity& stored) const {
  return dynamic_cast<const Compound*>(&stored) != nullptr;
}

bool Model::IsSameEntity(const common::DbEntity& stored) const {
  const auto* r = dynamic_cast<const Compound*>(&stored);
  return r != nullptr && r->Name == Name;
}

Result<std::shared_ptr<common::DbEntity>> Model::Merge(const common::DbEntity& stored) const {
  const auto* r = dynamic_cast<const Compound*>(&stored);
  if (r == nullptr) return Fail(common::ConvertError(stored, "CompoundContributorVersionContributor"));
  return std::make_shared<Compound>(ToCompoundVersionRepoDaoModel(r->Id, r->VersionId, r->ContributorId));
}

}  // namespace zv::metadata::model::version::contributor
