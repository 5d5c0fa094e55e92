#include "metadata/model/file/file.h"

namespace zv::metadata::model::file {

using Compound = model::records::CompoundFileVersionFile;

Result<std::shared_ptr<Model>> FromRequestModel(const common::Json& body) {
  return common::Decode<Model>(body, "FileEntity", [](const common::Reader& r, Model& m) -> Status {
    for (auto [key, field] : {std::pair{"name", &m.Name}, {"sha256", &m.Sha256}, {"sha1", &m.Sha1}, {"md5", &m.Md5},
                              {"mime_type", &m.MimeType}, {"arch", &m.Arch}, {"dist", &m.Dist},
                              {"compiler", &m.Compiler}, {"compiler_version", &m.CompilerVersion}}) {
      if (auto st = r.Str(key, *field); !st) return st;
    }
    if (auto st = r.Bool("lead", m.IsLead); !st) return st;
    if (auto st = r.Int("length", m.Length); !st) return st;
    return r.List<qualifier::Model>("qualifiers", qualifier::Model::FromRequestModel, m.Qualifiers);
  });
}

Result<common::List<Model>> FromRequestModels(const common::Json* bodies) {
  common::List<Model> out;
  if (auto st = common::DecodeList<Model>(bodies, "VersionEntity", "files", FromRequestModel, out); !st) {
    return Fail(st.error());
  }
  return out;
}

std::shared_ptr<Model> FromDaoModel(const model::records::MetadataFile& row, const model::records::MetadataFileTarget* target,
                                    const std::vector<model::records::MetadataFileQualifier>* qualifiers) {
  auto m = std::make_shared<Model>();
  m->Id = row.Id;
  m->Name = row.Name;
  m->Sha256 = row.Sha256;
  m->Sha1 = row.Sha1;
  m->Md5 = row.Md5;
  m->IsLead = row.IsLead;
  m->Length = row.Length;
  m->MimeType = row.MimeType.value_or("");
  m->Qualifiers = common::FromDaoModels<qualifier::Model>(qualifiers);
  if (target != nullptr) {
    m->Arch = target->Arch.value_or("");
    m->Dist = target->Dist.value_or("");
    m->Compiler = target->Compiler.value_or("");
    m->CompilerVersion = target->CompilerVersion.value_or("");
  }
  return m;
}

common::Json ToRequestModel(const common::List<Model>& models) { return common::ToRequestList(models); }

common::Json Model::ToRequestModel() const { return common::RequestTree(*this); }

template <class Out>
void Model::WriteRequestFields(Out& j) const {
  common::PutStr(j, "name", Name);
  common::PutStr(j, "sha256", Sha256);
  common::PutStr(j, "sha1", Sha1);
  common::PutStr(j, "md5", Md5);
  common::PutBool(j, "lead", IsLead);
  common::PutInt(j, "length", Length);
  common::PutStr(j, "mime_type", MimeType);
  common::PutList(j, "qualifiers", Qualifiers);
  common::PutStr(j, "arch", Arch);
  common::PutStr(j, "dist", Dist);
  common::PutStr(j, "compiler", Compiler);
  common::PutStr(j, "compiler_version", CompilerVersion);
}
template void Model::WriteRequestFields(common::Json&) const;
template void Model::WriteRequestFields(common::JsonWriter&) const;

model::records::MetadataFile Model::ToDaoModel(std::int64_t id, std::optional<std::int64_t> file_target_id) const {
  model::records::MetadataFile r;
  r.Id = id;
  r.Name = Name;
  r.Sha256 = Sha256;
  r.Sha1 = Sha1;
  r.Md5 = Md5;
  r.IsLead = IsLead;
  r.Length = Length;
  r.MimeType = common::NullIfEmpty(MimeType);
  r.FileTargetId = file_target_id;
  return r;
}

Compound Model::ToCompoundVersionFileDaoModel(std::int64_t link_id, std::int64_t version_id, std::int64_t file_id,
                                              std::optional<std::int64_t> file_target_id) const {
  Compound r;
  r.Id = link_id;
  r.FileId = file_id;
  r.VersionId = version_id;
  r.Name = Name;
  r.Sha256 = Sha256;
  r.Sha1 = Sha1;
  r.Md5 = Md5;
  r.IsLead = IsLead;
  r.Length = Length;
  r.MimeType = common::NullIfEmpty(MimeType);
  r.FileTargetId = file_target_id;
  return r;
}

model::records::MetadataFileTarget Model::ToTargetDaoModel(std::int64_t id) const {
  model::records::MetadataFileTarget r;
  r.Id = id;
  r.Arch = common::NullIfEmpty(Arch);
  r.Dist = common::NullIfEmpty(Dist);
  r.Compiler = common::NullIfEmpty(Compiler);
  r.CompilerVersion = common::NullIfEmpty(CompilerVersion);
  return r;
}

std::vector<model::records::MetadataFileQualifier> Model::ToQualifierDaoModel() const {
  std::vector<model::records::MetadataFileQualifier> out;
  if (!Qualifiers) return out;
  for (const auto& q : *Qualifiers) {
    model::records::MetadataFileQualifier r;
    r.Name = q->Name;
    r.Value = common::NullIfEmpty(q->Value);
    out.push_back(std::move(r));
  }
  return out;
}

// A link joined with its target as well is another kind: it matches nothing.
static const Compound* AsLink(const common::DbEntity& stored) {
  if (typeid(stored) != typeid(Compound)) return nullptr;
  return static_cast<const Compound*>(&stored);
}

bool Model::IsEqualUpdateabaleFields(const common::DbEntity& stored) const { return AsLink(stored) != nullptr; }

bool Model::IsSameEntity(const common::DbEntity& stored) const {
  const auto* r = AsLink(stored);
  return r != nullptr && r->Name == Name && r->Sha256 == Sha256;
}

Result<std::shared_ptr<common::DbEntity>> Model::Merge(const common::DbEntity& stored) const {
  const auto* r = AsLink(stored);
  if (r == nullptr) return Fail(common::ConvertError(stored, "CompoundFileVersionFile"));
  return std::make_shared<Compound>(ToCompoundVersionFileDaoModel(r->Id, r->VersionId, r->FileId, r->FileTargetId));
}

}  // namespace zv::metadata::model::file
