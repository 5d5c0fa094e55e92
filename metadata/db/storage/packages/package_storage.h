// PackageStorageService: whole packages across the package tables. It
// writes a package with its sub-entities and versions in a fixed order,
// updates it under an optimistic guard on its stored latest version name,
// deletes it with everything that hangs on it, and reads packages selected
// by a query or a dedicated find, filling the requested components of all
// selected packages with one read each.
//
// The service opens no transaction: every statement runs in the one the
// context carries, and the caller commits or rolls back (errors ending in
// "retry expected", of kind kUnavailable, are a lost race the caller
// resolves by doing its work again). Built once by the program's wiring; keeps only its collaborators
// and its fixed component table, so any number of tasks may call it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/common/queries/queries.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/packages/properties_daos.h"
#include "metadata/db/daos/packages/stats_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/db/storage/packages/subentities.h"
#include "metadata/db/storage/packageversions/package_versions_storage.h"
#include "metadata/model/package/package.h"

namespace zv::metadata::db::storage::packages {

using metadata::common::queries::PackageComponent;
using metadata::common::queries::PackageQuery;
using PackageModel = model::package::Model;
using PackageModels = std::vector<std::shared_ptr<PackageModel>>;

// The latest version name of a package and its respects-semver flag.
struct LatestVersion {
  std::string Name;
  bool RespectsSemver = false;
};

// A package read with the versions of some names, and its row id.
struct PackageWithId {
  std::shared_ptr<PackageModel> Package;  // null: no such package
  std::int64_t Id = 0;
};

class PackageStorageService {
 public:
  virtual ~PackageStorageService() = default;

  virtual Result<std::int64_t> CountPackages(const zv::Context& ctx) = 0;
  // The package row, then its qualifiers, user properties, tags, sources,
  // licenses, versions, stats (always a row: followers from the model,
  // downloads summed over the versions' repositories), summary and
  // description. The first step that fails or writes nothing ends it.
  virtual daos::WriteOutcome Create(const zv::Context& ctx, PackageModel& model) = 0;
  // Every sub-entity, the versions and the row (last); false without an
  // error for an unknown pkgid.
  virtual daos::WriteOutcome Delete(const zv::Context& ctx, const std::string& pkgid) = 0;
  // Deletes those of the packages (read 200 pkgids at a time) that have no
  // version left.
  virtual Status DeletePackagesWithoutVersions(const zv::Context& ctx, const std::vector<std::string>& pkgids) = 0;
  virtual Result<PackageModels> FindByName(const zv::Context& ctx, const std::string& name,
                                           const std::vector<PackageComponent>& components, bool exact) = 0;
  // Null when no package has the pkgid.
  virtual Result<std::shared_ptr<PackageModel>> FindByPkgId(const zv::Context& ctx, const std::string& pkgid,
                                                            const std::vector<PackageComponent>& components) = 0;
  // The package with its own sub-entities (no summary) and only those of
  // its versions whose names are listed.
  virtual Result<PackageWithId> FindByPkgIdWithSpecificVersions(const zv::Context& ctx, const std::string& pkgid,
                                                                const std::vector<std::string>& names) = 0;
  virtual Result<PackageModels> FindByQuery(const zv::Context& ctx, const PackageQuery& query) = 0;
  // As FindByQuery, with VersionsCount set: the versions whose
  // base_model_complete the criteria's versions component names (1 or 0,
  // also as {"$eq": n}), else all.
  virtual Result<PackageModels> FindByQueryWithVersionsCount(const zv::Context& ctx, const PackageQuery& query) = 0;
  // The package rows the query selects, in its order.
  virtual Result<std::vector<model::records::MetadataPackage>> FindMetadataByQuery(const zv::Context& ctx,
                                                                           const PackageQuery& query) = 0;
  virtual Result<LatestVersion> LatestVersionNameByPkgid(const zv::Context& ctx, const std::string& pkgid) = 0;
  // Takes the row lock of the package of that pkgid until the context's
  // transaction ends, so that writers of one package take turns from their
  // read of it to their commit. Nothing for an unknown pkgid, nor on
  // SQLite, whose write transactions already exclude each other.
  virtual Status LockByPkgid(const zv::Context& ctx, const std::string& pkgid) = 0;
  // The model is the package's whole new state (its pkgid may be a new
  // one); written only while the stored latest version name is `expected`.
  // Versions the model lists are updated or created; others stay. An empty
  // description removes the stored one.
  virtual daos::WriteOutcome Update(const zv::Context& ctx, const std::string& pkgid, PackageModel& model,
                                    const std::string& expected) = 0;
  // Only the latest version name, the respects-semver flag, and the
  // qualifiers, user properties, tags, licenses and summary, under the same
  // guard.
  virtual daos::WriteOutcome UpdateMainFields(const zv::Context& ctx, PackageModel& model,
                                              const std::string& expected) = 0;
};

struct PackageStorageDeps {
  std::shared_ptr<common::IdGenerator> ids;
  std::shared_ptr<daos::packages::PackagesDao> packages;
  std::shared_ptr<daos::packages::PackageQualifiersDao> qualifiers;
  std::shared_ptr<daos::packages::PackageUserPropertiesDao> user_properties;
  std::shared_ptr<daos::packages::PackageTagsDao> tags;
  std::shared_ptr<daos::packages::PackageStatsDao> stats;
  std::shared_ptr<daos::packages::PackageVulnsSummaryDao> vulns_summary;
  std::shared_ptr<daos::packages::PackageDescriptionsDao> descriptions;
  std::shared_ptr<SourceStorageService> sources;
  std::shared_ptr<LicenseStorageService> licenses;
  std::shared_ptr<packageversions::PackageVersionStorageService> versions;
  std::shared_ptr<packageversions::PackageReposStorageService> version_repos;
  std::shared_ptr<packageversions::PackageFilesStorageService> version_files;
  std::shared_ptr<daos::versions::VersionsDao> versions_dao;
};

std::shared_ptr<PackageStorageService> NewPackageStorageService(const AppContainer& container,
                                                                PackageStorageDeps deps);

}  // namespace zv::metadata::db::storage::packages
