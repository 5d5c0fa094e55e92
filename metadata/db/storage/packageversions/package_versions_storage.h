// The storage services that join the package side to the version side, as
// entries of the package storage's component table: the versions of
// packages (written, read and deleted through the version storage), and the
// clauses for criteria on the repositories and files of a package's
// versions. None of them touches a table by itself.
//
// Built once by the program's wiring; they keep only their collaborators,
// so any number of tasks may call them at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/files/files_dao.h"
#include "metadata/db/daos/packageversions/linkers.h"
#include "metadata/db/daos/relations/files_versions.h"
#include "metadata/db/daos/repos/repos_dao.h"
#include "metadata/db/daos/sub.h"
#include "metadata/db/daos/writes.h"
#include "metadata/db/storage/versions/version_storage.h"

namespace zv::metadata::db::storage::packageversions {

using common::AppContainer;
using daos::WriteOutcome;
using model::records::MetadataPackage;
using versions::VersionModel;
using versions::VersionModels;
using versions::VersionStorageService;

// What FindByPackageIdsAsync sends: package id -> its versions, or the error.
struct PackageVersionsResult {
  std::map<std::int64_t, VersionModels> Versions;
  std::optional<Error> Err;
};

// AppendClause (Linker): the package-to-versions join and the conditions on
// version columns. Delete (Remover): every version of the packages.
class PackageVersionStorageService : public daos::Linker,
                                     public daos::Remover,
                                     public daos::PackageSub<PackageVersionsResult> {
 public:
  // Every version gets the package's pkgid first; then each is created, in
  // order, until one fails or writes nothing. No versions: true.
  virtual WriteOutcome Create(const zv::Context& ctx, const MetadataPackage& package, VersionModels& versions) = 0;
  // The package's versions among `names`, fully read.
  virtual Result<VersionModels> FindVersionsByNamesAndPackageId(const zv::Context& ctx, std::int64_t package_id,
                                                                const std::vector<std::string>& names) = 0;
  // As Create, but a version the package already has (by name) is updated.
  virtual WriteOutcome Update(const zv::Context& ctx, const MetadataPackage& package, VersionModels& versions) = 0;
};

// Clauses only: no reads by package ids, so these serve criteria and sort,
// not projections (the package storage refuses them there).
class PackageReposStorageService : public daos::Linker {};
class PackageFilesStorageService : public daos::Linker {};

std::shared_ptr<PackageVersionStorageService> NewPackageVersionsStorageService(
    const AppContainer& container, std::shared_ptr<VersionStorageService> versions,
    std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker);

// Joins of the versions, the version-repository links and the repositories;
// the repositories' conditions and sort.
std::shared_ptr<PackageReposStorageService> NewPackageReposStorageService(
    const AppContainer& container, std::shared_ptr<VersionStorageService> versions,
    std::shared_ptr<daos::repos::ReposDao> repos, std::shared_ptr<daos::repos::VersionReposDao> version_repos,
    std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker);

// Joins of the versions, the version-file links and the files; the files'
// conditions, never a sort (it would not order the packages).
std::shared_ptr<PackageFilesStorageService> NewPackageFilesStorageService(
    const AppContainer& container, std::shared_ptr<daos::files::FilesDao> files,
    std::shared_ptr<daos::relations::VersionFilesLinker> version_files,
    std::shared_ptr<daos::packageversions::PackageVersionsLinker> linker);

}  // namespace zv::metadata::db::storage::packageversions
