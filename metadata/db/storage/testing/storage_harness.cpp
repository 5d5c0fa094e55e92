#include "metadata/db/storage/testing/storage_harness.h"

#include "commons/log/logger.h"
#include "metadata/base/db/tx.h"

namespace zv::metadata::db::storage::testing {

Result<std::unique_ptr<StorageHarness>> StorageHarness::Open(Dialect dialect, Options options) {
  auto h = std::make_unique<StorageHarness>();
  auto parallel = h->parallel_;
  auto db = metadata::testing::MigratedDatabase::Open(dialect, [parallel, options](auto& s) {
    s.disable_parallel_select = !parallel->load();
    s.max_open_connections = options.max_open_connections;
  });
  if (!db) return Fail(db.error());
  h->db = std::move(*db);
  h->recording = std::make_shared<metadata::testing::RecordingDatabaseBearer>(h->db->bearer());
  h->loggers = std::make_shared<base::db::testing::RecordingLoggerBearer>();
  common::AppContainer::Bearers b;
  b.database = h->recording;
  b.logger = h->loggers;
  h->container = std::make_unique<common::AppContainer>(zv::Context::Background(), b);
  const auto& c = *h->container;
  h->ids = common::NewIdGenerator(c, 1, 10);

  h->packages = daos::packages::NewPackageDao(c);
  h->versions_dao = daos::versions::NewVersionDao(c);
  h->contributors_dao = daos::contributors::NewContributorsDao(c);
  h->licenses_dao = daos::licenses::NewLicensesDao(c);
  h->repos_dao = daos::repos::NewReposDao(c);
  h->version_contributors_dao = daos::links::NewVersionContributorsDao(c);
  h->version_licenses_dao = daos::links::NewVersionLicensesDao(c);
  h->version_repos_dao = daos::repos::NewVersionReposDao(c);
  h->files_dao = daos::files::NewFileDao(c);
  h->file_qualifiers_dao = daos::files::NewFileQualifiersDao(c);
  h->file_targets_dao = daos::files::NewFileTargetsDao(c);
  std::shared_ptr<daos::relations::FilesVersionsDao> links = daos::relations::NewFilesVersionsDao(c);
  h->files_linker = daos::relations::NewVersionFilesLinker(c, links);

  h->contributors = versions::NewContributorStorageService(c, h->ids, h->contributors_dao, h->version_contributors_dao);
  h->licenses = versions::NewLicenseStorageService(c, h->ids, h->licenses_dao, h->version_licenses_dao);
  h->repos = versions::NewRepoStorageService(c, h->ids, h->repos_dao, h->version_repos_dao);
  h->files = files::NewFileStorageService(c, h->ids, h->files_dao, h->file_qualifiers_dao, h->file_targets_dao);
  h->version_files = versionfiles::NewFileStorageService(c, h->ids, h->files, h->files_linker);

  versions::VersionStorageDeps d;
  d.ids = h->ids;
  d.versions = h->versions_dao;
  d.qualifiers = daos::versions::NewVersionQualifiersDao(c, h->ids);
  d.user_properties = daos::versions::NewVersionUserPropertiesDao(c, h->ids);
  d.tags = daos::versions::NewVersionTagsDao(c, h->ids);
  d.stats = daos::versions::NewVersionStatsDao(c);
  d.licenses = h->licenses;
  d.packages = h->packages;
  d.repos = h->repos;
  d.contributors = h->contributors;
  d.files = h->version_files;
  d.vulns_summary = daos::versions::NewVersionVulnsSummaryDao(c);
  d.package_linker = daos::packageversions::NewVersionPackagesLinker(c);
  h->versions = versions::NewVersionStorageService(c, std::move(d));
  return h;
}

model::records::MetadataPackage StorageHarness::AddPackage(const std::string& pkgid) {
  model::records::MetadataPackage p;
  p.Id = ids->NextId();
  p.Pkgid = pkgid;
  p.Name = pkgid;
  p.LowercaseName = pkgid;
  p.PackageType = "npm";
  p.Created = 1;
  p.Modified = 1;
  auto out = packages->Create(ctx, std::vector<model::records::MetadataPackage>{p});
  if (!out.flag || !out.status) throw std::runtime_error("cannot add package " + pkgid);
  return p;
}

Status StorageHarness::InTransaction(const std::function<Status(const zv::Context&)>& work) {
  auto logger = commons::log::NilLogger();
  auto tctx = base::db::WithTransaction(ctx, *logger, *recording);
  if (!tctx) return Fail(tctx.error());
  return base::db::RunInTransaction(*tctx, *recording, *logger, [&] { return work(*tctx); });
}

std::int64_t StorageHarness::Count(const std::string& table) {
  auto rows = db->bearer()->ExecuteQuery(ctx, "SELECT COUNT(*) FROM " + table, {});
  return rows ? (*rows)[0].Int(0).value().value_or(-1) : -1;
}

}  // namespace zv::metadata::db::storage::testing
