// Test harness of the storage services: every DAO and storage service of
// the version side built over a fresh migrated database whose bearer
// records each statement, with helpers for packages, transactions and
// row counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/db/daos/contributors/contributors_dao.h"
#include "metadata/db/daos/files/files_dao.h"
#include "metadata/db/daos/files/qualifiers_targets_dao.h"
#include "metadata/db/daos/licenses/licenses_dao.h"
#include "metadata/db/daos/links/links_daos.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/packageversions/linkers.h"
#include "metadata/db/daos/relations/files_versions.h"
#include "metadata/db/daos/repos/repos_dao.h"
#include "metadata/db/daos/versions/properties_daos.h"
#include "metadata/db/daos/versions/stats_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/db/storage/files/file_storage.h"
#include "metadata/db/storage/versionfiles/version_file_storage.h"
#include "metadata/db/storage/versions/subentities.h"
#include "metadata/db/storage/versions/version_storage.h"
#include "metadata/testing/migrated_database.h"
#include "metadata/testing/recording_bearer.h"

namespace zv::metadata::db::storage::testing {

using base::db::Dialect;

class StorageHarness {
 public:
  struct Options {
    int max_open_connections = 100;
  };
  static Result<std::unique_ptr<StorageHarness>> Open(Dialect dialect, Options options);
  static Result<std::unique_ptr<StorageHarness>> Open(Dialect dialect) { return Open(dialect, Options{}); }

  // Reads spread over tasks from now on (the configuration's
  // disableParallelSelect false), or not.
  void SetParallelSelects(bool on) { parallel_->store(on); }

  // A package row with that pkgid, committed.
  model::records::MetadataPackage AddPackage(const std::string& pkgid);
  // Runs `work` in a new transaction: committed when it returns no error,
  // rolled back otherwise; the work's error, or the commit's.
  Status InTransaction(const std::function<Status(const zv::Context&)>& work);
  // The number of rows of `table`.
  std::int64_t Count(const std::string& table);

  zv::Context ctx = zv::Context::Background();
  std::unique_ptr<metadata::testing::MigratedDatabase> db;
  std::shared_ptr<metadata::testing::RecordingDatabaseBearer> recording;
  std::shared_ptr<base::db::testing::RecordingLoggerBearer> loggers;
  std::unique_ptr<common::AppContainer> container;
  std::shared_ptr<common::IdGenerator> ids;

  std::shared_ptr<daos::packages::PackagesDao> packages;
  std::shared_ptr<daos::versions::VersionsDao> versions_dao;
  std::shared_ptr<daos::contributors::ContributorsDao> contributors_dao;
  std::shared_ptr<daos::licenses::LicensesDao> licenses_dao;
  std::shared_ptr<daos::repos::ReposDao> repos_dao;
  std::shared_ptr<daos::links::VersionContributorsDao> version_contributors_dao;
  std::shared_ptr<daos::links::VersionLicensesDao> version_licenses_dao;
  std::shared_ptr<daos::repos::VersionReposDao> version_repos_dao;
  std::shared_ptr<daos::files::FilesDao> files_dao;
  std::shared_ptr<daos::files::FileQualifiersDao> file_qualifiers_dao;
  std::shared_ptr<daos::files::FileTargetsDao> file_targets_dao;
  std::shared_ptr<daos::relations::VersionFilesLinker> files_linker;

  std::shared_ptr<versions::ContributorStorageService> contributors;
  std::shared_ptr<versions::LicenseStorageService> licenses;
  std::shared_ptr<versions::RepoStorageService> repos;
  std::shared_ptr<files::FileStorageService> files;
  std::shared_ptr<versionfiles::VersionFileStorageService> version_files;
  std::shared_ptr<versions::VersionStorageService> versions;

 private:
  std::shared_ptr<std::atomic<bool>> parallel_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zv::metadata::db::storage::testing
