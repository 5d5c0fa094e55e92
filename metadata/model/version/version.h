// The version model: the one form in which a version travels between the
// REST handlers, the services and the storage, with its REST body
// ("VersionEntity"), its rows, its copy and size, and the merge of a PATCH
// into a stored version.
//
// A model holds its lists and records by reference: copies of a model share
// them until a list is replaced. Models belong to the task that built them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metadata/model/common/datetime.h"
#include "metadata/model/common/fields.h"
#include "metadata/model/file/file.h"
#include "metadata/model/version/contributor/contributor.h"
#include "metadata/model/version/license/license.h"
#include "metadata/model/version/qualifier/qualifier.h"
#include "metadata/model/version/repo/repo.h"
#include "metadata/model/version/stat/stat.h"
#include "metadata/model/version/tag/tag.h"
#include "metadata/model/version/userproperty/userproperty.h"
#include "metadata/model/version/vulnsummary/vulnsummary.h"

namespace zv::metadata::model::version {

using common::DateTime;
using common::Json;
using common::List;

class Model {
 public:
  std::int64_t Id = 0;  // row id; internal, in no body and no field table
  std::string Name;
  std::string Pkgid;
  std::int64_t Ordinal = 0;
  DateTime Created;
  List<qualifier::Model> Qualifiers;
  List<userproperty::Model> UserProperties;
  List<tag::Model> Tags;
  std::shared_ptr<stat::Model> Stats;
  List<license::Model> Licenses;
  List<file::Model> Files;
  List<repo::Model> Repos;
  List<contributor::Model> Contributors;
  std::shared_ptr<vulnsummary::Model> VulnsSummary;
  std::int64_t MinWriteLevel = 0;
  std::int64_t Size = 0;
  // Given with a request only: never stored, never written into a body.
  std::string Description;
  DateTime Modified;
  bool BaseModelComplete = false;

  // The body; "description" is never written.
  Json ToRequestModel() const;
  // The members of the body into the open object `o` (Json or
  // JsonWriter).
  template <class Out>
  void WriteRequestFields(Out& o) const;
  // The version row under `package_id`; size NULL when 0.
  model::records::MetadataVersion ToDaoModel(std::int64_t package_id) const;
  // Rows of the lists, ids 0, values NULL when empty.
  std::vector<model::records::MetadataVersionQualifier> ToQualifierDaoModel() const;
  std::vector<model::records::MetadataVersionUserProperty> ToUserPropertyDaoModel() const;
  std::vector<model::records::MetadataVersionTag> ToTagDaoModel() const;
  std::optional<model::records::MetadataVersionVulnsSummary> ToVersionVulnsSummaryModel() const;
  // New lists holding the same elements.
  std::vector<std::shared_ptr<license::Model>> ToLicensesModel() const;
  std::vector<std::shared_ptr<file::Model>> ToFilesModel() const;
  std::vector<std::shared_ptr<repo::Model>> ToRepoModel() const;
  std::vector<std::shared_ptr<contributor::Model>> ToContributorModel() const;
  // A copy whose present lists hold new copies of their elements (a file's
  // qualifier list stays shared); stats and summary shared.
  std::shared_ptr<Model> Clone() const;
  // The sum of the files' lengths.
  std::int64_t CalcSize() const;

  // A new model: the stored fields (this) with those the patch map names
  // taken from `patch` (null clears a list or record); repos merged; level
  // and size always the patch's; the base-model flag or-ed. Never fails.
  std::shared_ptr<Model> MergePatch(const Model& patch, const Json& patch_map) const;
  // Sets each named field to `source`'s value; names of no field and fields
  // of a kind a version does not take (texts, the flag, the qualifiers) are
  // reported through `log` and skipped.
  void SetFields(const zv::Context& ctx, const std::vector<std::string>& names, const Model& source,
                 const common::LogFunc& log);
};

// The 18 field names, in declaration order, built once.
const std::vector<std::string>& FieldNames();

// A model from a body, with the writer's level and base-model flag; a value
// of the wrong JSON type or a bad date-time is an error.
Result<std::shared_ptr<Model>> FromRequestModel(const Json& body, std::int64_t write_level, bool base_model_complete);
// A model from its rows; absent rows give absent lists and records.
std::shared_ptr<Model> FromDaoModel(const model::records::MetadataVersion& row, const std::string& pkgid,
                                    const std::vector<model::records::MetadataVersionQualifier>* qualifiers,
                                    const std::vector<model::records::MetadataVersionUserProperty>* user_properties,
                                    const std::vector<model::records::MetadataVersionTag>* tags,
                                    const model::records::MetadataVersionStats* stats, List<license::Model> licenses,
                                    List<file::Model> files, const model::records::MetadataVersionVulnsSummary* vulns,
                                    List<repo::Model> repos, List<contributor::Model> contributors);
// The bodies of a list; an absent list gives an empty array.
Json ToRequestModel(const List<Model>& models);

}  // namespace zv::metadata::model::version
