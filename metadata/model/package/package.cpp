#include "metadata/model/package/package.h"

#include <map>

#include "platform/encoding/lower.h"

namespace zv::metadata::model::package {
namespace {

using util::collections::FieldInfo;

using FieldRef = std::variant<std::string*, DateTime*, bool*, List<qualifier::Model>*, List<userproperty::Model>*,
                              List<tag::Model>*, std::shared_ptr<stat::Model>*, std::shared_ptr<vulnsummary::Model>*,
                              List<source::Model>*, List<license::Model>*, List<version::Model>*, std::int64_t*>;
using FieldVal = std::variant<std::string, DateTime, bool, List<qualifier::Model>, List<userproperty::Model>,
                              List<tag::Model>, std::shared_ptr<stat::Model>, std::shared_ptr<vulnsummary::Model>,
                              List<source::Model>, List<license::Model>, List<version::Model>, std::int64_t>;

constexpr FieldInfo kFields[] = {
    {"Pkgid"},       {"Name"},          {"PackageType"}, {"Website"},       {"VcsUrl"},
    {"IssuesUrl"},   {"Description"},   {"Created"},     {"Modified"},      {"Edited"},
    {"RespectsSemver"}, {"Qualifiers"}, {"UserProperties"}, {"Tags"},       {"Stats"},
    {"VulnsSummary"}, {"Sources"},      {"Licenses"},    {"Versions"},      {"MinWriteLevel"},
    {"LatestVersionName"}, {"VersionsCount"}, {"BaseModelComplete"}};

template <class V, class M, class F>
std::vector<V> Each(M& m, F wrap) {
  return {wrap(m.Pkgid),          wrap(m.Name),         wrap(m.PackageType),   wrap(m.Website),
          wrap(m.VcsUrl),         wrap(m.IssuesUrl),    wrap(m.Description),   wrap(m.Created),
          wrap(m.Modified),       wrap(m.Edited),       wrap(m.RespectsSemver), wrap(m.Qualifiers),
          wrap(m.UserProperties), wrap(m.Tags),         wrap(m.Stats),         wrap(m.VulnsSummary),
          wrap(m.Sources),        wrap(m.Licenses),     wrap(m.Versions),      wrap(m.MinWriteLevel),
          wrap(m.LatestVersionName), wrap(m.VersionsCount), wrap(m.BaseModelComplete)};
}

// The reference table of a model.
std::map<std::string, FieldRef> fields(Model& m) {
  const auto refs = Each<FieldRef>(m, [](auto& f) { return FieldRef(&f); });
  return util::collections::ToMap<FieldRef>(refs, FieldNames());
}

std::map<std::string, FieldVal> fieldNamesToVal(const Model& m) {
  const auto vals = Each<FieldVal>(m, [](const auto& f) { return FieldVal(f); });
  return util::collections::ToMap<FieldVal>(vals, FieldNames());
}

struct Settable {
  template <class T>
  static constexpr bool kCan = true;
};


template <class M>
bool Empty(const List<M>& list) {
  return !list || list->empty();
}

// A scalar as JSON text; arrays and objects elided, so that a deeply nested
// value costs nothing to name.
std::string ShortValue(const Json& v) {
  if (v.is_array()) return "[...]";
  if (v.is_object()) return "map[...]";
  return v.dump();
}

Error VersionsError(std::string_view detail) {
  return Error(std::string("patching versions failed, failed parsing versions object") + std::string(detail));
}

}  // namespace

const std::vector<std::string>& FieldNames() {
  static const std::vector<std::string> names = common::FieldNames(kFields);
  return names;
}

Result<List<version::Model>> fromVersionsRequestModel(const Json* bodies, std::int64_t write_level,
                                                      bool base_model_complete) {
  List<version::Model> out;
  auto decode = [&](const Json& b) { return version::FromRequestModel(b, write_level, base_model_complete); };
  if (auto st = common::DecodeList<version::Model>(bodies, "PackageEntity", "versions", decode, out); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::shared_ptr<Model>> FromRequestModel(const Json& body, std::int64_t write_level, bool base_model_complete) {
  auto m = common::Decode<Model>(body, "PackageEntity", [&](const common::Reader& r, Model& m) -> Status {
    for (auto [key, field] : {std::pair{"pkgid", &m.Pkgid}, {"name", &m.Name}, {"package_type", &m.PackageType},
                              {"website", &m.Website}, {"vcs_url", &m.VcsUrl}, {"issues_url", &m.IssuesUrl},
                              {"description", &m.Description}}) {
      if (auto st = r.Str(key, *field); !st) return st;
    }
    for (auto [key, field] : {std::pair{"created", &m.Created}, {"modified", &m.Modified}, {"edited", &m.Edited}}) {
      if (auto st = r.Time(key, *field); !st) return st;
    }
    if (auto st = r.Bool("respects_semver", m.RespectsSemver); !st) return st;
    if (auto st = r.List<qualifier::Model>("qualifiers", qualifier::Model::FromRequestModel, m.Qualifiers); !st) return st;
    if (auto st = r.List<userproperty::Model>("user_properties", userproperty::Model::FromRequestModel,
                                              m.UserProperties); !st) {
      return st;
    }
    if (auto st = r.List<tag::Model>("tags", tag::Model::FromRequestModel, m.Tags); !st) return st;
    if (auto st = r.Object<stat::Model>("stats", stat::Model::FromRequestModel, m.Stats); !st) return st;
    if (auto st = r.Object<vulnsummary::Model>(
            "vulnerabilities",
            [](const Json& b) { return vulnsummary::Model::FromRequestModel(b, vulnsummary::kEntityName); },
            m.VulnsSummary);
        !st) {
      return st;
    }
    if (auto st = r.List<source::Model>("sources", source::Model::FromRequestModel, m.Sources); !st) return st;
    if (auto st = r.List<license::Model>("licenses", license::Model::FromRequestModel, m.Licenses); !st) return st;
    // Type-checked like the rest, but never taken from a body.
    std::string latest;
    if (auto st = r.Str("latest_version_name", latest); !st) return st;
    std::int64_t count = 0;
    if (auto st = r.Int("versions_count", count); !st) return st;
    auto versions = fromVersionsRequestModel(r.Find("versions"), write_level, base_model_complete);
    if (!versions) return Fail(versions.error());
    m.Versions = std::move(*versions);
    return Ok();
  });
  if (!m) return m;
  (*m)->MinWriteLevel = write_level;
  (*m)->BaseModelComplete = base_model_complete;
  return m;
}

std::shared_ptr<Model> FromDaoModel(const model::records::MetadataPackage& row,
                                    const std::vector<model::records::MetadataPackageQualifier>* qualifiers,
                                    const std::vector<model::records::MetadataPackageUserProperty>* user_properties,
                                    const std::vector<model::records::MetadataPackageTag>* tags,
                                    const model::records::MetadataPackageStats* stats,
                                    const model::records::MetadataPackageVulnsSummary* vulns,
                                    const model::records::MetadataPackageDescription* description,
                                    List<source::Model> sources, List<license::Model> licenses,
                                    List<version::Model> versions) {
  auto m = std::make_shared<Model>();
  m->Pkgid = row.Pkgid;
  m->Name = row.Name;
  m->PackageType = row.PackageType;
  m->Website = row.Website.value_or("");
  m->VcsUrl = row.VcsUrl.value_or("");
  m->IssuesUrl = row.IssuesUrl.value_or("");
  if (description != nullptr && !description->Description.data.empty()) {
    m->Description = description->Description.data;
  } else {
    m->Description = row.TrimmedDescription.value_or("");
  }
  m->Created = common::FromUnixMillis(row.Created);
  m->Modified = common::FromUnixMillis(row.Modified);
  m->Edited = common::FromUnixMillis(row.Edited.value_or(0));
  m->RespectsSemver = row.RespectsSemver;
  m->Qualifiers = common::FromDaoModels<qualifier::Model>(qualifiers);
  m->UserProperties = common::FromDaoModels<userproperty::Model>(user_properties);
  m->Tags = common::FromDaoModels<tag::Model>(tags);
  if (stats != nullptr) m->Stats = std::make_shared<stat::Model>(stat::Model{stats->FollowerCount, stats->DownloadCount});
  if (vulns != nullptr) m->VulnsSummary = vulnsummary::Model::FromRow(*vulns);
  m->Sources = std::move(sources);
  m->Licenses = std::move(licenses);
  m->Versions = std::move(versions);
  m->MinWriteLevel = row.MinWriteLevel;
  m->LatestVersionName = row.LatestVersionName.value_or("");
  m->BaseModelComplete = row.BaseModelComplete;
  return m;
}

Json Model::ToRequestModel() const { return common::RequestTree(*this); }

template <class Out>
void Model::WriteRequestFields(Out& j) const {
  common::PutStr(j, "pkgid", Pkgid);
  common::PutStr(j, "name", Name);
  common::PutStr(j, "package_type", PackageType);
  common::PutStr(j, "website", Website);
  common::PutStr(j, "vcs_url", VcsUrl);
  common::PutStr(j, "issues_url", IssuesUrl);
  common::PutStr(j, "description", Description);
  common::PutTime(j, "created", Created);
  common::PutTime(j, "modified", Modified);
  common::PutTime(j, "edited", Edited);
  common::PutBool(j, "respects_semver", RespectsSemver);
  common::PutList(j, "qualifiers", Qualifiers);
  common::PutList(j, "user_properties", UserProperties);
  common::PutList(j, "tags", Tags);
  common::PutObject(j, "stats", Stats);
  common::PutObject(j, "vulnerabilities", VulnsSummary);
  common::PutList(j, "sources", Sources);
  common::PutList(j, "licenses", Licenses);
  common::PutList(j, "versions", Versions);
  common::PutStr(j, "latest_version_name", LatestVersionName);
  common::PutInt(j, "versions_count", VersionsCount > 0 ? VersionsCount : 0);
}
template void Model::WriteRequestFields(Json&) const;
template void Model::WriteRequestFields(common::JsonWriter&) const;

model::records::MetadataPackage Model::ToDaoModel() const {
  model::records::MetadataPackage r;
  r.Pkgid = Pkgid;
  r.Name = Name;
  r.LowercaseName = platform::encoding::ToLower(Name);
  r.PackageType = PackageType;
  r.Website = common::NullIfEmpty(Website);
  r.VcsUrl = common::NullIfEmpty(VcsUrl);
  r.IssuesUrl = common::NullIfEmpty(IssuesUrl);
  r.TrimmedDescription = model::records::TrimDescription(Description);
  r.Created = common::ToUnixMillis(Created);
  r.Modified = common::ToUnixMillis(Modified);
  if (const auto edited = common::ToUnixMillis(Edited); edited != 0) r.Edited = edited;
  r.RespectsSemver = RespectsSemver;
  r.MinWriteLevel = MinWriteLevel;
  r.LatestVersionName = common::NullIfEmpty(LatestVersionName);
  r.BaseModelComplete = BaseModelComplete;
  return r;
}

std::vector<model::records::MetadataPackageQualifier> Model::ToQualifierDaoModel() const {
  return common::NameValueRows<model::records::MetadataPackageQualifier>(Qualifiers);
}

std::vector<model::records::MetadataPackageUserProperty> Model::ToUserPropertyDaoModel() const {
  return common::NameValueRows<model::records::MetadataPackageUserProperty>(UserProperties);
}

std::vector<model::records::MetadataPackageTag> Model::ToTagDaoModel() const {
  return common::TagRows<model::records::MetadataPackageTag>(Tags);
}

std::optional<model::records::MetadataPackageVulnsSummary> Model::ToPackageVulnsSummaryModel() const {
  if (!VulnsSummary) return std::nullopt;
  return VulnsSummary->ToRow<model::records::MetadataPackageVulnsSummary>();
}

std::optional<model::records::MetadataPackageDescription> Model::ToDescriptionDaoModel() const {
  if (Description.empty()) return std::nullopt;
  model::records::MetadataPackageDescription r;
  r.Description.data = Description;
  return r;
}

List<license::Model> versionLicensesToPackageLicenses(const List<version::license::Model>& licenses) {
  return common::ConvertList<license::Model>(licenses, [](const version::license::Model& from, license::Model& to) {
    to.Name = from.Name;
    to.Description = from.Description;
    to.Url = from.Url;
    to.Modified = from.Modified;
    to.Source = from.Source;
  });
}

void Model::PopulateUnchangedFieldsFromLatestVersion(const Model& source, const version::Model& latest) {
  if (Empty(source.Tags)) Tags = tag::FromVersionModel(latest.Tags);
  if (Empty(source.Qualifiers)) Qualifiers = qualifier::FromVersionModel(latest.Qualifiers);
  if (Empty(source.UserProperties)) UserProperties = userproperty::FromVersionModel(latest.UserProperties);
  if (Empty(source.Licenses)) Licenses = versionLicensesToPackageLicenses(latest.Licenses);
  if (source.Description.empty() && !latest.Description.empty()) Description = latest.Description;
  if (!source.VulnsSummary) {
    VulnsSummary = latest.VulnsSummary ? std::make_shared<vulnsummary::Model>(*latest.VulnsSummary) : nullptr;
  }
  LatestVersionName = latest.Name;
}

Result<List<version::Model>> PatchVersions(const List<version::Model>& stored, const List<version::Model>& patch,
                                           const Json& patch_map) {
  if (!patch) return stored;
  if (!patch_map.is_object() || !patch_map.contains("versions")) return Fail(VersionsError(""));
  const Json& arr = patch_map["versions"];
  if (!arr.is_array()) return Fail(VersionsError(" - versions aren't an array"));
  std::map<std::string, const Json*> objects;
  for (const auto& e : arr) {
    if (!e.is_object()) return Fail(VersionsError(" - malformed version object"));
    if (!e.contains("name")) return Fail(VersionsError(" - expected name field"));
    const Json& name = e["name"];
    if (!name.is_string()) {
      return Fail(VersionsError(zv::format::Sprintf(" - expected '%v' to be string, not %s", ShortValue(name),
                                                    common::JsonTypeName(name))));
    }
    objects[name.get<std::string>()] = &e;
  }
  std::map<std::string, std::shared_ptr<version::Model>> index;
  for (const auto& v : *patch) index[v->Name] = v;
  std::vector<std::shared_ptr<version::Model>> out;
  if (stored) {
    for (const auto& s : *stored) {
      auto it = index.find(s->Name);
      if (it == index.end()) {
        out.push_back(s);
        continue;
      }
      auto obj = objects.find(s->Name);
      if (obj == objects.end()) {
        return Fail(Error(zv::format::Sprintf("patch versions failed, failed parsing patch object to find '%v'", s->Name)));
      }
      out.push_back(s->MergePatch(*it->second, *obj->second));
      index.erase(it);
    }
  }
  // New versions in the order the patch gave them (a repeated name once).
  for (const auto& v : *patch) {
    auto it = index.find(v->Name);
    if (it == index.end()) continue;
    out.push_back(it->second);
    index.erase(it);
  }
  return out;
}

Result<std::shared_ptr<Model>> Model::MergePatch(const Model& patch, const Json& patch_map) const {
  auto versions = PatchVersions(Versions, patch.Versions, patch_map);
  if (!versions) return Fail(versions.error());
  auto has = [&](const char* key) { return patch_map.is_object() && patch_map.contains(key); };
  auto m = std::make_shared<Model>();
  m->Pkgid = has("pkgid") ? patch.Pkgid : Pkgid;
  m->Name = has("name") ? patch.Name : Name;
  m->PackageType = !BaseModelComplete && has("package_type") ? patch.PackageType : PackageType;
  m->Website = has("website") ? patch.Website : Website;
  m->VcsUrl = has("vcs_url") ? patch.VcsUrl : VcsUrl;
  m->IssuesUrl = has("issues_url") ? patch.IssuesUrl : IssuesUrl;
  m->Description = has("description") ? patch.Description : Description;
  m->Created = Created;
  m->Modified = Modified;
  m->Edited = has("edited") ? patch.Edited : Edited;
  m->RespectsSemver = has("respects_semver") ? patch.RespectsSemver : RespectsSemver;
  m->Qualifiers = has("qualifiers") ? patch.Qualifiers : Qualifiers;
  m->UserProperties = has("user_properties") ? patch.UserProperties : UserProperties;
  m->Tags = has("tags") ? patch.Tags : Tags;
  m->Stats = has("stats") ? patch.Stats : Stats;
  m->VulnsSummary = has("vulnerabilities") ? patch.VulnsSummary : VulnsSummary;
  m->Sources = has("sources") ? patch.Sources : Sources;
  m->Licenses = has("licenses") ? patch.Licenses : Licenses;
  // The body's latest version name never reaches a model, and the update's
  // optimistic guard compares against this one: keep it.
  m->LatestVersionName = LatestVersionName;
  m->Versions = std::move(*versions);
  m->MinWriteLevel = patch.MinWriteLevel;
  m->VersionsCount = 0;
  m->BaseModelComplete = BaseModelComplete || patch.BaseModelComplete;
  return m;
}

void Model::SetFields(const zv::Context& ctx, const std::vector<std::string>& names, const Model& source,
                      const common::LogFunc& log) {
  common::SetByName<Settable>(
      names, fields(*this), fieldNamesToVal(source),
      [&](const std::string& name) {
        const zv::format::Arg args[] = {name, source.Name};
        log(ctx, "unsupported package field name '%v' encountered when prioritizing update of package '%v', Skipping",
            args);
      },
      [&](const std::string& name) {
        const zv::format::Arg args[] = {name, source.Name};
        log(ctx, "failed to prioritize update for field '%v' of package '%v', skipping", args);
      });
}

}  // namespace zv::metadata::model::package
