#include "metadata/model/version/version.h"

#include <map>
#include <set>

#include "platform/encoding/lower.h"

namespace zv::metadata::model::version {
namespace {

using util::collections::FieldInfo;

using FieldRef = std::variant<std::string*, std::int64_t*, bool*, DateTime*, List<qualifier::Model>*,
                              List<userproperty::Model>*, List<tag::Model>*, std::shared_ptr<stat::Model>*,
                              List<license::Model>*, List<file::Model>*, List<repo::Model>*,
                              List<contributor::Model>*, std::shared_ptr<vulnsummary::Model>*>;
using FieldVal = std::variant<std::string, std::int64_t, bool, DateTime, List<qualifier::Model>,
                              List<userproperty::Model>, List<tag::Model>, std::shared_ptr<stat::Model>,
                              List<license::Model>, List<file::Model>, List<repo::Model>, List<contributor::Model>,
                              std::shared_ptr<vulnsummary::Model>>;

constexpr FieldInfo kFields[] = {
    {"Id", "", "internal"}, {"Name"},         {"Pkgid"},        {"Ordinal"},      {"Created"},
    {"Qualifiers"},         {"UserProperties"}, {"Tags"},       {"Stats"},        {"Licenses"},
    {"Files"},              {"Repos"},        {"Contributors"}, {"VulnsSummary"}, {"MinWriteLevel"},
    {"Size"},               {"Description"},  {"Modified"},     {"BaseModelComplete"}};

// The fields in table order, as references or as values.
template <class V, class M, class F>
std::vector<V> Each(M& m, F wrap) {
  return {wrap(m.Name),     wrap(m.Pkgid),        wrap(m.Ordinal),      wrap(m.Created),       wrap(m.Qualifiers),
          wrap(m.UserProperties), wrap(m.Tags),   wrap(m.Stats),        wrap(m.Licenses),      wrap(m.Files),
          wrap(m.Repos),    wrap(m.Contributors), wrap(m.VulnsSummary), wrap(m.MinWriteLevel), wrap(m.Size),
          wrap(m.Description), wrap(m.Modified),  wrap(m.BaseModelComplete)};
}

std::map<std::string, FieldRef> fieldNamesToRef(Model& m) {
  const auto refs = Each<FieldRef>(m, [](auto& f) { return FieldRef(&f); });
  return util::collections::ToMap<FieldRef>(refs, FieldNames());
}

std::map<std::string, FieldVal> fieldNamesToVal(const Model& m) {
  const auto vals = Each<FieldVal>(m, [](const auto& f) { return FieldVal(f); });
  return util::collections::ToMap<FieldVal>(vals, FieldNames());
}

// A version takes guarded counts, times, records and lists, but keeps its own
// texts, flag and qualifiers.
struct Settable {
  template <class T>
  static constexpr bool kCan = !std::is_same_v<T, std::string> && !std::is_same_v<T, bool> &&
                               !std::is_same_v<T, List<qualifier::Model>>;
};


template <class M>
std::vector<std::shared_ptr<M>> SameElements(const List<M>& list) {
  return list ? *list : std::vector<std::shared_ptr<M>>{};
}

}  // namespace

const std::vector<std::string>& FieldNames() {
  static const std::vector<std::string> names = common::FieldNames(kFields);
  return names;
}

Result<std::shared_ptr<Model>> FromRequestModel(const Json& body, std::int64_t write_level, bool base_model_complete) {
  auto m = common::Decode<Model>(body, "VersionEntity", [](const common::Reader& r, Model& m) -> Status {
    if (auto st = r.Str("name", m.Name); !st) return st;
    if (auto st = r.Str("pkgid", m.Pkgid); !st) return st;
    if (auto st = r.Int("ordinal", m.Ordinal); !st) return st;
    if (auto st = r.Time("created", m.Created); !st) return st;
    if (auto st = r.List<qualifier::Model>("qualifiers", qualifier::Model::FromRequestModel, m.Qualifiers); !st) return st;
    if (auto st = r.List<userproperty::Model>("user_properties", userproperty::Model::FromRequestModel,
                                              m.UserProperties); !st) {
      return st;
    }
    if (auto st = r.List<tag::Model>("tags", tag::Model::FromRequestModel, m.Tags); !st) return st;
    if (auto st = r.Object<stat::Model>("stats", stat::Model::FromRequestModel, m.Stats); !st) return st;
    if (auto st = r.List<license::Model>("licenses", license::Model::FromRequestModel, m.Licenses); !st) return st;
    if (auto st = r.List<file::Model>("files", file::FromRequestModel, m.Files); !st) return st;
    if (auto st = r.List<repo::Model>("repos", repo::Model::FromRequestModel, m.Repos); !st) return st;
    if (auto st = r.List<contributor::Model>("contributors", contributor::Model::FromRequestModel, m.Contributors);
        !st) {
      return st;
    }
    if (auto st = r.Object<vulnsummary::Model>(
            "vulnerabilities",
            [](const Json& b) { return vulnsummary::Model::FromRequestModel(b, vulnsummary::kEntityName); },
            m.VulnsSummary);
        !st) {
      return st;
    }
    if (auto st = r.Str("description", m.Description); !st) return st;
    if (auto st = r.Int("size", m.Size); !st) return st;
    return r.Time("modified", m.Modified);
  });
  if (!m) return m;
  (*m)->MinWriteLevel = write_level;
  (*m)->BaseModelComplete = base_model_complete;
  return m;
}

std::shared_ptr<Model> FromDaoModel(const model::records::MetadataVersion& row, const std::string& pkgid,
                                    const std::vector<model::records::MetadataVersionQualifier>* qualifiers,
                                    const std::vector<model::records::MetadataVersionUserProperty>* user_properties,
                                    const std::vector<model::records::MetadataVersionTag>* tags,
                                    const model::records::MetadataVersionStats* stats, List<license::Model> licenses,
                                    List<file::Model> files, const model::records::MetadataVersionVulnsSummary* vulns,
                                    List<repo::Model> repos, List<contributor::Model> contributors) {
  auto m = std::make_shared<Model>();
  m->Id = row.Id;
  m->Name = row.Name;
  m->Pkgid = pkgid;
  m->Ordinal = row.Ordinal;
  m->Created = common::FromUnixMillis(row.Created);
  m->Qualifiers = common::FromDaoModels<qualifier::Model>(qualifiers);
  m->UserProperties = common::FromDaoModels<userproperty::Model>(user_properties);
  m->Tags = common::FromDaoModels<tag::Model>(tags);
  if (stats != nullptr) m->Stats = std::make_shared<stat::Model>(stat::Model{stats->DownloadCount});
  m->Licenses = std::move(licenses);
  m->Files = std::move(files);
  m->Repos = std::move(repos);
  m->Contributors = std::move(contributors);
  if (vulns != nullptr) m->VulnsSummary = vulnsummary::Model::FromRow(*vulns);
  m->MinWriteLevel = row.MinWriteLevel;
  m->Size = row.VersionSize.value_or(0);
  m->Modified = common::FromUnixMillis(row.Modified);
  m->BaseModelComplete = row.BaseModelComplete;
  return m;
}

Json ToRequestModel(const List<Model>& models) { return common::ToRequestList(models); }

Json Model::ToRequestModel() const { return common::RequestTree(*this); }

template <class Out>
void Model::WriteRequestFields(Out& j) const {
  common::PutStr(j, "name", Name);
  common::PutStr(j, "pkgid", Pkgid);
  common::PutInt(j, "ordinal", Ordinal);
  common::PutTime(j, "created", Created);
  common::PutList(j, "qualifiers", Qualifiers);
  common::PutList(j, "user_properties", UserProperties);
  common::PutList(j, "tags", Tags);
  common::PutObject(j, "stats", Stats);
  common::PutList(j, "licenses", Licenses);
  common::PutList(j, "files", Files);
  common::PutList(j, "repos", Repos);
  common::PutList(j, "contributors", Contributors);
  common::PutObject(j, "vulnerabilities", VulnsSummary);
  common::PutInt(j, "size", Size);
  common::PutTime(j, "modified", Modified);
}
template void Model::WriteRequestFields(Json&) const;
template void Model::WriteRequestFields(common::JsonWriter&) const;

model::records::MetadataVersion Model::ToDaoModel(std::int64_t package_id) const {
  model::records::MetadataVersion r;
  r.PackageId = package_id;
  r.Name = Name;
  r.LowercaseName = platform::encoding::ToLower(Name);
  r.Created = common::ToUnixMillis(Created);
  r.Ordinal = Ordinal;
  r.MinWriteLevel = MinWriteLevel;
  if (Size != 0) r.VersionSize = Size;
  r.Modified = common::ToUnixMillis(Modified);
  r.BaseModelComplete = BaseModelComplete;
  return r;
}

std::vector<model::records::MetadataVersionQualifier> Model::ToQualifierDaoModel() const {
  return common::NameValueRows<model::records::MetadataVersionQualifier>(Qualifiers);
}

std::vector<model::records::MetadataVersionUserProperty> Model::ToUserPropertyDaoModel() const {
  return common::NameValueRows<model::records::MetadataVersionUserProperty>(UserProperties);
}

std::vector<model::records::MetadataVersionTag> Model::ToTagDaoModel() const {
  return common::TagRows<model::records::MetadataVersionTag>(Tags);
}

std::optional<model::records::MetadataVersionVulnsSummary> Model::ToVersionVulnsSummaryModel() const {
  if (!VulnsSummary) return std::nullopt;
  return VulnsSummary->ToRow<model::records::MetadataVersionVulnsSummary>();
}

std::vector<std::shared_ptr<license::Model>> Model::ToLicensesModel() const { return SameElements(Licenses); }
std::vector<std::shared_ptr<file::Model>> Model::ToFilesModel() const { return SameElements(Files); }
std::vector<std::shared_ptr<repo::Model>> Model::ToRepoModel() const { return SameElements(Repos); }
std::vector<std::shared_ptr<contributor::Model>> Model::ToContributorModel() const {
  return SameElements(Contributors);
}

std::shared_ptr<Model> Model::Clone() const {
  auto c = std::make_shared<Model>(*this);
  c->Qualifiers = common::CopyList(Qualifiers);
  c->UserProperties = common::CopyList(UserProperties);
  c->Tags = common::CopyList(Tags);
  c->Licenses = common::CopyList(Licenses);
  c->Files = common::CopyList(Files);
  c->Repos = common::CopyList(Repos);
  c->Contributors = common::CopyList(Contributors);
  return c;
}

std::int64_t Model::CalcSize() const {
  std::int64_t size = 0;
  if (Files) {
    for (const auto& f : *Files) size += f->Length;
  }
  return size;
}

std::shared_ptr<Model> Model::MergePatch(const Model& patch, const Json& patch_map) const {
  auto has = [&](const char* key) { return patch_map.is_object() && patch_map.contains(key); };
  auto m = std::make_shared<Model>();
  m->Name = has("name") ? patch.Name : Name;
  m->Pkgid = has("pkgid") ? patch.Pkgid : Pkgid;
  m->Ordinal = has("ordinal") ? patch.Ordinal : Ordinal;
  m->Created = Created;
  m->Qualifiers = has("qualifiers") ? patch.Qualifiers : Qualifiers;
  m->UserProperties = has("user_properties") ? patch.UserProperties : UserProperties;
  m->Tags = has("tags") ? patch.Tags : Tags;
  m->Stats = has("stats") ? patch.Stats : Stats;
  m->Licenses = has("licenses") ? patch.Licenses : Licenses;
  m->Files = has("files") ? patch.Files : Files;
  if (has("repos")) {
    m->Repos = repo::Merge(Repos, patch.Repos, {"repos"}, "repos");
  } else {
    m->Repos = Repos;
  }
  m->Contributors = has("contributors") ? patch.Contributors : Contributors;
  m->MinWriteLevel = patch.MinWriteLevel;
  m->Size = patch.Size;
  m->Description = has("description") ? patch.Description : Description;
  m->VulnsSummary = has("vulnerabilities") ? patch.VulnsSummary : VulnsSummary;
  m->Modified = has("modified") ? patch.Modified : Modified;
  m->BaseModelComplete = BaseModelComplete || patch.BaseModelComplete;
  return m;
}

void Model::SetFields(const zv::Context& ctx, const std::vector<std::string>& names, const Model& source,
                      const common::LogFunc& log) {
  common::SetByName<Settable>(
      names, fieldNamesToRef(*this), fieldNamesToVal(source),
      [&](const std::string& name) {
        const zv::format::Arg args[] = {name, source.Name, source.Pkgid};
        log(ctx,
            "unsupported version field name '%v' encountered when prioritizing update of version '%v', "
            "Pkgid '%v'. Skipping",
            args);
      },
      [&](const std::string& name) {
        const zv::format::Arg args[] = {name, source.Name, source.Pkgid};
        log(ctx, "Failed to prioritize update for field '%v' of version '%v', Pkgid '%v'. Skipping", args);
      });
}

}  // namespace zv::metadata::model::version
