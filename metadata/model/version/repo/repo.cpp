#include "metadata/model/version/repo/repo.h"

#include <map>

namespace zv::metadata::model::version::repo {

using Compound = model::records::CompoundRepoVersionRepo;

Result<std::shared_ptr<Model>> Model::FromRequestModel(const common::Json& body) {
  return common::Decode<Model>(body, "VersionRepoEntity", [](const common::Reader& r, Model& m) -> Status {
    if (auto st = r.Str("name", m.Name); !st) return st;
    if (auto st = r.Str("url", m.Url); !st) return st;
    if (auto st = r.Str("type", m.Type); !st) return st;
    if (auto st = r.Str("lead_file_path", m.LeadFilePath); !st) return st;
    return r.Int("download_count", m.DownloadCount);
  });
}

common::Json Model::ToRequestModel() const { return common::RequestTree(*this); }

template <class Out>
void Model::WriteRequestFields(Out& j) const {
  common::PutStr(j, "name", Name);
  common::PutStr(j, "url", Url);
  common::PutStr(j, "type", Type);
  common::PutStr(j, "lead_file_path", LeadFilePath);
}
template void Model::WriteRequestFields(common::Json&) const;
template void Model::WriteRequestFields(common::JsonWriter&) const;

model::records::MetadataRepo Model::ToDaoModel(std::int64_t id) const {
  model::records::MetadataRepo r;
  r.Id = id;
  r.Name = Name;
  r.Url = common::NullIfEmpty(Url);
  r.Type = Type;
  return r;
}

model::records::MetadataVersionRepo Model::ToVersionDaoModel(std::int64_t id, std::int64_t version_id,
                                                         std::int64_t repo_id) const {
  model::records::MetadataVersionRepo r;
  r.Id = id;
  r.VersionId = version_id;
  r.RepoId = repo_id;
  r.LeadFilePath = common::NullIfEmpty(LeadFilePath);
  r.LeadHash = common::NullIfEmpty(HashLeadPath(LeadFilePath));
  return r;
}

Compound Model::ToCompoundVersionRepoDaoModel(std::int64_t id, std::int64_t version_id, std::int64_t repo_id) const {
  Compound r;
  static_cast<model::records::MetadataVersionRepo&>(r) = ToVersionDaoModel(id, version_id, repo_id);
  r.Name = Name;
  r.Url = common::NullIfEmpty(Url);
  r.Type = Type;
  return r;
}

bool Model::IsEqualUpdateabaleFields(const common::DbEntity& stored) const {
  const auto* r = dynamic_cast<const Compound*>(&stored);
  return r != nullptr && r->LeadFilePath.value_or("") == LeadFilePath;
}

bool Model::IsSameEntity(const common::DbEntity& stored) const {
  const auto* r = dynamic_cast<const Compound*>(&stored);
  return r != nullptr && r->Name == Name && r->LeadFilePath.value_or("") == LeadFilePath;
}

Result<std::shared_ptr<common::DbEntity>> Model::Merge(const common::DbEntity& stored) const {
  const auto* r = dynamic_cast<const Compound*>(&stored);
  if (r == nullptr) return Fail(common::ConvertError(stored, "CompoundRepoVersionRepo"));
  return std::make_shared<Compound>(ToCompoundVersionRepoDaoModel(r->Id, r->VersionId, r->RepoId));
}

common::List<Model> Merge(const common::List<Model>& stored, const common::List<Model>& patched,
                          const std::set<std::string, std::less<>>& patch_keys, std::string_view list_key) {
  if (!patch_keys.contains(list_key)) return stored;
  std::map<std::string, std::map<std::string, std::shared_ptr<Model>>> by_name;
  for (const auto* list : {&stored, &patched}) {
    if (!*list) continue;
    for (const auto& m : **list) by_name[m->Name][m->LeadFilePath] = m;
  }
  std::vector<std::shared_ptr<Model>> out;
  for (auto& [name, by_path] : by_name) {
    for (auto& [path, m] : by_path) out.push_back(m);
  }
  return out;
}

}  // namespace zv::metadata::model::version::repo
