// VersionStorageService: whole versions across the version tables. It
// writes a version with all its sub-entities in a fixed order (placing its
// ordinal among the package's versions), updates and deletes versions, and
// reads versions selected by a query or a dedicated find, filling the
// requested components of all selected versions with one read each.
//
// The service opens no transaction: every statement runs in the one the
// context carries, and the caller commits or rolls back. Built once by the
// program's wiring; keeps only its collaborators and its fixed component
// table, so any number of tasks may call it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/common/queries/queries.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/packageversions/linkers.h"
#include "metadata/db/daos/sub.h"
#include "metadata/db/daos/versions/properties_daos.h"
#include "metadata/db/daos/versions/stats_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/db/storage/versionfiles/version_file_storage.h"
#include "metadata/db/storage/versions/subentities.h"
#include "metadata/model/version/version.h"
#include "metadata/util/semver/semver.h"

namespace zv::metadata::db::storage::versions {

using metadata::common::queries::VersionComponent;
using metadata::common::queries::VersionQuery;
using model::records::MetadataPackage;
using VersionModel = model::version::Model;
using VersionModels = std::vector<std::shared_ptr<VersionModel>>;

// What PkgidByIdAsync sends: package row id -> pkgid, or the error.
struct PackageIdResult {
  std::map<std::int64_t, std::string> PackageIdsToPkgids;
  std::optional<Error> Err;
};

// Ordinal layout: major, minor and patch in decimal fields, then the offset
// within the version's bucket of 1,000,000.
inline constexpr std::int64_t kMajorFactor = 100000000000000;
inline constexpr std::int64_t kMinorFactor = 10000000000;
inline constexpr std::int64_t kPatchFactor = 1000000;
// The offset of a release (no pre-release or build identifiers).
inline constexpr std::int64_t kReleaseSlot = 999900;
// Pre-releases are placed in slots of this size...
inline constexpr std::int64_t kSlot = 100;
// ...and only this much of the bucket's bottom is consulted (100 slots).
inline constexpr std::int64_t kWindow = 10000;

class VersionStorageService {
 public:
  virtual ~VersionStorageService() = default;

  // The ordinal of `name` among the package's versions; -1 and the error
  // "failed to calculate ordinal for pkg (<pkgid>) of version: (<name>)"
  // when the package's versions cannot be read.
  virtual Result<std::int64_t> CalcOrdinal(const zv::Context& ctx, const MetadataPackage& package,
                                           const std::string& name) = 0;
  // CreateWithPackage with the package found by the model's pkgid.
  virtual daos::WriteOutcome Create(const zv::Context& ctx, VersionModel& model) = 0;
  // Writes the version row (its ordinal computed when the model has none,
  // the package's other versions shifted to make room) and then its
  // qualifiers, user properties, tags, licenses, files, vulnerability
  // summary, repositories, contributors and stats, in that order. The first
  // step that fails or writes nothing ends it. Sets the model's size.
  virtual daos::WriteOutcome CreateWithPackage(const zv::Context& ctx, VersionModel& model,
                                               const MetadataPackage* package) = 0;
  // Every version of the packages, with its sub-rows.
  virtual daos::WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& package_ids) = 0;
  // The version of that pkgid and name; false without an error when there
  // is none.
  virtual daos::WriteOutcome DeleteByName(const zv::Context& ctx, const std::string& pkgid,
                                          const std::string& name) = 0;
  // Deletes the listed versions that have no repository left; the pkgid of
  // each deleted version, in order.
  virtual Result<std::vector<std::string>> DeleteVersionsWithoutRepos(const zv::Context& ctx,
                                                                      const std::vector<std::int64_t>& ids) = 0;
  virtual Result<VersionModels> FindByName(const zv::Context& ctx, const std::string& name,
                                           const std::vector<VersionComponent>& components, bool exact) = 0;
  // Fully read, in batches of 200 names; order not fixed.
  virtual Result<VersionModels> FindByNamesAndPackageId(const zv::Context& ctx, std::int64_t package_id,
                                                        const std::vector<std::string>& names) = 0;
  // Package id -> its versions fully read (an empty list for a package
  // without versions), in batches of 200 packages.
  virtual Result<std::map<std::int64_t, VersionModels>> FindByPackageIds(const zv::Context& ctx,
                                                                         const std::vector<std::int64_t>& ids) = 0;
  // The versions the query selects, in its order, with its projection.
  virtual Result<VersionModels> FindByQuery(const zv::Context& ctx, const VersionQuery& query) = 0;
  // The package's version of the greatest ordinal, fully read; null when the
  // package has none.
  virtual Result<std::shared_ptr<VersionModel>> FindLatest(const zv::Context& ctx, const std::string& pkgid) = 0;
  // The package's version modified last with its tags, qualifiers, user
  // properties, licenses and summary; null when the package has none.
  virtual Result<std::shared_ptr<VersionModel>> FindMaxModifiedMainFields(const zv::Context& ctx,
                                                                          std::int64_t package_id) = 0;
  virtual Result<std::shared_ptr<VersionModel>> FindMaxModifiedMainFieldsByPkgId(const zv::Context& ctx,
                                                                                 const std::string& pkgid) = 0;
  // Moves the package's versions at and above `ordinal` out of its way: by
  // 1 up to the next multiple of 100 when `ordinal` is off the slots, else
  // by 100 up to the release slot; nothing for a release slot.
  virtual Status ForwardOrdinalAfter(const zv::Context& ctx, std::int64_t package_id, std::int64_t ordinal) = 0;
  // Updates the stored version of the model's pkgid and name and brings its
  // sub-entities in line with the model. A set base-model-complete flag is
  // kept; a new ordinal is placed. Sets the model's size.
  virtual daos::WriteOutcome Update(const zv::Context& ctx, VersionModel& model) = 0;
  virtual Result<bool> VersionExist(const zv::Context& ctx, const std::string& pkgid, const std::string& name) = 0;
  // Sends one PackageIdResult.
  virtual void PkgidByIdAsync(const zv::Context& ctx, std::shared_ptr<daos::ResultChannel<PackageIdResult>> results,
                              const std::vector<std::int64_t>& package_ids) = 0;
};

// The collaborators of the service; the wiring builds each once.
struct VersionStorageDeps {
  std::shared_ptr<common::IdGenerator> ids;
  std::shared_ptr<daos::versions::VersionsDao> versions;
  std::shared_ptr<daos::versions::VersionQualifiersDao> qualifiers;
  std::shared_ptr<daos::versions::VersionUserPropertiesDao> user_properties;
  std::shared_ptr<daos::versions::VersionTagsDao> tags;
  std::shared_ptr<daos::versions::VersionStatsDao> stats;
  std::shared_ptr<LicenseStorageService> licenses;
  std::shared_ptr<daos::packages::PackagesDao> packages;
  std::shared_ptr<RepoStorageService> repos;
  std::shared_ptr<ContributorStorageService> contributors;
  std::shared_ptr<versionfiles::VersionFileStorageService> files;
  std::shared_ptr<daos::versions::VersionVulnsSummaryDao> vulns_summary;
  std::shared_ptr<daos::packageversions::VersionPackagesLinker> package_linker;
};

std::shared_ptr<VersionStorageService> NewVersionStorageService(const common::AppContainer& container,
                                                                VersionStorageDeps deps);

// The ordinal a version with pre-release or build identifiers takes in its
// bucket at `base`, given the package's versions in the bucket's window in
// the order read.
std::int64_t calcOrdinalAux(std::int64_t base, const std::vector<model::records::MetadataVersion>& rows,
                            const util::semver::Version& version);

}  // namespace zv::metadata::db::storage::versions
