// The package model: the one form in which a package travels between the
// REST handlers, the services and the storage, with its REST body
// ("PackageEntity"), its rows, the fill of unchanged fields from its latest
// version, and the merge of a PATCH into a stored package.
//
// A model holds its lists and records by reference: copies of a model share
// them until a list is replaced. Models belong to the task that built them.
#pragma once

#include "metadata/model/package/license/license.h"
#include "metadata/model/package/qualifier/qualifier.h"
#include "metadata/model/package/source/source.h"
#include "metadata/model/package/stat/stat.h"
#include "metadata/model/package/tag/tag.h"
#include "metadata/model/package/userproperty/userproperty.h"
#include "metadata/model/package/vulnsummary/vulnsummary.h"
#include "metadata/model/version/version.h"

namespace zv::metadata::model::package {

using common::DateTime;
using common::Json;
using common::List;

class Model {
 public:
  std::string Pkgid;
  std::string Name;
  std::string PackageType;
  std::string Website;
  std::string VcsUrl;
  std::string IssuesUrl;
  std::string Description;
  DateTime Created;
  DateTime Modified;
  DateTime Edited;  // unset when never edited
  bool RespectsSemver = false;
  List<qualifier::Model> Qualifiers;
  List<userproperty::Model> UserProperties;
  List<tag::Model> Tags;
  std::shared_ptr<stat::Model> Stats;
  std::shared_ptr<vulnsummary::Model> VulnsSummary;
  List<source::Model> Sources;
  List<license::Model> Licenses;
  List<version::Model> Versions;
  std::int64_t MinWriteLevel = 0;
  std::string LatestVersionName;
  std::int64_t VersionsCount = 0;  // filled only by reads that count
  bool BaseModelComplete = false;

  // The body; "versions_count" only above 0.
  Json ToRequestModel() const;
  // The members of the body into the open object `o` (Json or
  // JsonWriter).
  template <class Out>
  void WriteRequestFields(Out& o) const;
  // The package row: lower-case name, the description's first 1,024 bytes
  // (never a cut character), empty texts and an unset edit time as NULL.
  model::records::MetadataPackage ToDaoModel() const;
  std::vector<model::records::MetadataPackageQualifier> ToQualifierDaoModel() const;
  std::vector<model::records::MetadataPackageUserProperty> ToUserPropertyDaoModel() const;
  std::vector<model::records::MetadataPackageTag> ToTagDaoModel() const;
  std::optional<model::records::MetadataPackageVulnsSummary> ToPackageVulnsSummaryModel() const;
  // The whole description; absent when it is empty.
  std::optional<model::records::MetadataPackageDescription> ToDescriptionDaoModel() const;
  // Fills what `source` lacks (tags, qualifiers, user properties, licenses,
  // description, summary) from `latest`, and always the latest version name.
  void PopulateUnchangedFieldsFromLatestVersion(const Model& source, const version::Model& latest);

  // A new model: the stored package (this) with the keys the patch map names
  // taken from `patch`, the versions merged by PatchVersions. Fails only with
  // a PatchVersions error.
  Result<std::shared_ptr<Model>> MergePatch(const Model& patch, const Json& patch_map) const;
  // Sets each named field to `source`'s value (every field can be set);
  // names of no field are reported through `log` and skipped.
  void SetFields(const zv::Context& ctx, const std::vector<std::string>& names, const Model& source,
                 const common::LogFunc& log);
};

// The 23 field names, in declaration order, built once.
const std::vector<std::string>& FieldNames();

// A model from a body, with the writer's level and base-model flag; the
// body's latest version name and versions count never reach the model. A
// null element of "versions" is left out.
Result<std::shared_ptr<Model>> FromRequestModel(const Json& body, std::int64_t write_level, bool base_model_complete);
Result<List<version::Model>> fromVersionsRequestModel(const Json* bodies, std::int64_t write_level,
                                                      bool base_model_complete);
// A model from its rows; the description row wins over the trimmed text when
// it holds at least one byte.
std::shared_ptr<Model> FromDaoModel(const model::records::MetadataPackage& row,
                                    const std::vector<model::records::MetadataPackageQualifier>* qualifiers,
                                    const std::vector<model::records::MetadataPackageUserProperty>* user_properties,
                                    const std::vector<model::records::MetadataPackageTag>* tags,
                                    const model::records::MetadataPackageStats* stats,
                                    const model::records::MetadataPackageVulnsSummary* vulns,
                                    const model::records::MetadataPackageDescription* description,
                                    List<source::Model> sources, List<license::Model> licenses,
                                    List<version::Model> versions);
List<license::Model> versionLicensesToPackageLicenses(const List<version::license::Model>& licenses);

// The stored versions with the patch's merged in by name, then the patch's
// new ones. The whole "versions" array of the patch map is checked first;
// a malformed one fails with the message of its fault.
Result<List<version::Model>> PatchVersions(const List<version::Model>& stored, const List<version::Model>& patch,
                                           const Json& patch_map);

}  // namespace zv::metadata::model::package
