#include "metadata/application/wiring_data.h"

#include "metadata/db/daos/contributors/contributors_dao.h"
#include "metadata/db/daos/files/files_dao.h"
#include "metadata/db/daos/files/qualifiers_targets_dao.h"
#include "metadata/db/daos/fullpaths/full_path_dao.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/db/daos/licenses/licenses_dao.h"
#include "metadata/db/daos/links/links_daos.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/packages/properties_daos.h"
#include "metadata/db/daos/packages/stats_dao.h"
#include "metadata/db/daos/packageversions/linkers.h"
#include "metadata/db/daos/relations/files_versions.h"
#include "metadata/db/daos/repos/repos_dao.h"
#include "metadata/db/daos/sources/sources_dao.h"
#include "metadata/db/daos/versions/properties_daos.h"
#include "metadata/db/daos/versions/stats_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/db/storage/files/file_storage.h"
#include "metadata/db/storage/leadpaths/leadpaths.h"
#include "metadata/db/storage/packages/package_storage.h"
#include "metadata/db/storage/packages/subentities.h"
#include "metadata/db/storage/packageversions/package_versions_storage.h"
#include "metadata/db/storage/versionfiles/version_file_storage.h"
#include "metadata/db/storage/versions/subentities.h"
#include "metadata/db/storage/versions/version_storage.h"
#include "metadata/rest/handlers/data_handlers.h"
#include "metadata/services/files/file_service.h"
#include "metadata/services/filters/permissions_filter.h"
#include "metadata/services/packages/package_service.h"
#include "metadata/services/paths/path_service.h"
#include "metadata/services/priority/priority_applier.h"
#include "metadata/services/stats/stats_service.h"
#include "metadata/services/versions/version_service.h"

namespace zv::metadata::application {
namespace {

namespace daos = db::daos;
namespace storage = db::storage;

std::int64_t uniqueIdFromServer(const services::server::ServerBearer& bearer) { return bearer.GetNodeUniqueId(); }

std::shared_ptr<::zv::accessclient::permissions_cache::Acl> aclFromAccessClient(
    const std::shared_ptr<services::accessclient::Client>& client) {
  auto permissions = client ? client->Permissions() : nullptr;
  return permissions ? permissions->GetAcl() : nullptr;
}

template <class T>
std::shared_ptr<T> shared(std::unique_ptr<T> p) {
  return std::shared_ptr<T>(std::move(p));
}

}  // namespace

DataHandlers wireDataHandlers(const common::context::container::AppContainer& c,
                              const services::server::ServerBearer& server_bearer,
                              const std::shared_ptr<services::accessclient::Client>& access_client) {
  // 13-14: row ids carry this node's number.
  const std::int64_t nodeUniqueId = uniqueIdFromServer(server_bearer);
  std::shared_ptr<storage::common::IdGenerator> ids =
      storage::common::NewIdGenerator(c, nodeUniqueId, services::server::kNodeIdBits);

  // 15-21: the package side's DAOs and sub-entity storages.
  auto packagesDao = shared(daos::packages::NewPackageDao(c));
  auto pkgQualifiersDao = shared(daos::packages::NewPackageQualifiersDao(c, ids));
  auto pkgUserPropertiesDao = shared(daos::packages::NewPackageUserPropertiesDao(c, ids));
  auto pkgTagsDao = shared(daos::packages::NewPackageTagsDao(c, ids));
  auto pkgStatsDao = shared(daos::packages::NewPackageStatsDao(c));
  auto pkgVulnsSummaryDao = shared(daos::packages::NewPackageVulnsSummaryDao(c));
  auto pkgDescriptionsDao = shared(daos::packages::NewPackageDescriptionsDao(c));
  auto sourcesDao = shared(daos::sources::NewSourcesDao(c));
  auto pkgInfoSourcesDao = shared(daos::links::NewPackageInfoSourcesDao(c));
  auto pkgSourceStorage = storage::packages::NewSourceStorageService(c, ids, sourcesDao, pkgInfoSourcesDao);
  // One licenses DAO serves the package and the version license storages.
  auto licensesDao = shared(daos::licenses::NewLicensesDao(c));
  auto pkgLicensesDao = shared(daos::links::NewPackageLicensesDao(c));
  auto pkgLicenseStorage = storage::packages::NewLicenseStorageService(c, ids, licensesDao, pkgLicensesDao);

  // 22-36: the version side.
  auto versionsDao = shared(daos::versions::NewVersionDao(c));
  auto versionQualifiersDao = shared(daos::versions::NewVersionQualifiersDao(c, ids));
  auto versionUserPropertiesDao = shared(daos::versions::NewVersionUserPropertiesDao(c, ids));
  auto versionTagsDao = shared(daos::versions::NewVersionTagsDao(c, ids));
  auto versionStatsDao = shared(daos::versions::NewVersionStatsDao(c));
  auto versionLicensesDao = shared(daos::links::NewVersionLicensesDao(c));
  auto versionLicenseStorage = storage::versions::NewLicenseStorageService(c, ids, licensesDao, versionLicensesDao);
  auto reposDao = shared(daos::repos::NewReposDao(c));
  auto versionReposDao = shared(daos::repos::NewVersionReposDao(c));
  auto repoStorage = storage::versions::NewRepoStorageService(c, ids, reposDao, versionReposDao);
  auto contributorsDao = shared(daos::contributors::NewContributorsDao(c));
  auto versionContributorsDao = shared(daos::links::NewVersionContributorsDao(c));
  auto contributorStorage =
      storage::versions::NewContributorStorageService(c, ids, contributorsDao, versionContributorsDao);
  auto filesDao = shared(daos::files::NewFileDao(c));
  auto fileQualifiersDao = shared(daos::files::NewFileQualifiersDao(c));
  auto fileTargetsDao = shared(daos::files::NewFileTargetsDao(c));
  auto fileStorage = storage::files::NewFileStorageService(c, ids, filesDao, fileQualifiersDao, fileTargetsDao);
  auto filesVersionsDao = shared(daos::relations::NewFilesVersionsDao(c));
  auto versionFilesLinker = shared(daos::relations::NewVersionFilesLinker(c, filesVersionsDao));
  auto versionFileStorage = storage::versionfiles::NewFileStorageService(c, ids, fileStorage, versionFilesLinker);
  auto versionVulnsSummaryDao = shared(daos::versions::NewVersionVulnsSummaryDao(c));
  auto versionPackagesLinker = shared(daos::packageversions::NewVersionPackagesLinker(c));
  storage::versions::VersionStorageDeps vd;
  vd.ids = ids;
  vd.versions = versionsDao;
  vd.qualifiers = versionQualifiersDao;
  vd.user_properties = versionUserPropertiesDao;
  vd.tags = versionTagsDao;
  vd.stats = versionStatsDao;
  vd.licenses = versionLicenseStorage;
  vd.packages = packagesDao;
  vd.repos = repoStorage;
  vd.contributors = contributorStorage;
  vd.files = versionFileStorage;
  vd.vulns_summary = versionVulnsSummaryDao;
  vd.package_linker = versionPackagesLinker;
  auto versionStorage = storage::versions::NewVersionStorageService(c, std::move(vd));

  // 37-41: package-version storages and the package storage.
  auto packageVersionsLinker = shared(daos::packageversions::NewPackageVersionsLinker(c));
  auto packageVersionsStorage =
      storage::packageversions::NewPackageVersionsStorageService(c, versionStorage, packageVersionsLinker);
  auto packageReposStorage = storage::packageversions::NewPackageReposStorageService(
      c, versionStorage, reposDao, versionReposDao, packageVersionsLinker);
  auto packageFilesStorage =
      storage::packageversions::NewPackageFilesStorageService(c, filesDao, versionFilesLinker, packageVersionsLinker);
  storage::packages::PackageStorageDeps pd;
  pd.ids = ids;
  pd.packages = packagesDao;
  pd.qualifiers = pkgQualifiersDao;
  pd.user_properties = pkgUserPropertiesDao;
  pd.tags = pkgTagsDao;
  pd.stats = pkgStatsDao;
  pd.vulns_summary = pkgVulnsSummaryDao;
  pd.descriptions = pkgDescriptionsDao;
  pd.sources = pkgSourceStorage;
  pd.licenses = pkgLicenseStorage;
  pd.versions = packageVersionsStorage;
  pd.version_repos = packageReposStorage;
  pd.version_files = packageFilesStorage;
  pd.versions_dao = versionsDao;
  auto packageStorage = storage::packages::NewPackageStorageService(c, std::move(pd));

  // 42-45: access.
  auto applier = services::priority::NewServicesPriorityApplier(c);
  auto acl = aclFromAccessClient(access_client);
  auto fullPathsDao = shared(daos::fullpaths::NewFullPathDao(c));
  auto permissionsFilter = services::filters::NewPermissionsFilter(c, acl, fullPathsDao);

  // 46-57: services and their handlers.
  DataHandlers out;
  auto packageService =
      services::packages::NewPackageService(c, packageStorage, versionStorage, applier, permissionsFilter);
  out.packageHandler = rest::handlers::NewPackageHandler(c, packageService, applier);
  auto versionService = services::versions::NewVersionService(c, versionStorage, packageStorage, permissionsFilter);
  out.versionHandler = rest::handlers::NewVersionHandler(c, versionService, applier);
  auto fileService = services::files::NewFileService(c, fileStorage, permissionsFilter);
  out.fileHandler = rest::handlers::NewFileHandler(c, fileService);
  out.searchHandler = rest::handlers::NewSearchHandler(c, packageService, versionService);
  auto statsStorage = storage::leadpaths::NewStatsStorageService(c, versionsDao, versionReposDao, reposDao);
  auto statsService = services::stats::NewStatsService(c, shared(std::move(statsStorage)), pkgStatsDao,
                                                       versionStatsDao, packageService);
  out.statsHandler = rest::handlers::NewStatsHandler(c, statsService);
  auto pathService = services::paths::NewPathService(c, reposDao, versionReposDao, versionStorage, packageStorage);
  out.pathHandler = rest::handlers::NewPathHandler(c, pathService);

  // For 60-62: the loaders read files of versions through the link DAO.
  out.filesDao = filesDao;
  out.permissionsFilter = permissionsFilter;
  graphql::LoaderDaos& l = out.loaderDaos;
  l.filesDao = filesVersionsDao;
  l.fileQualifiersDao = fileQualifiersDao;
  l.pkgLicensesDao = pkgLicensesDao;
  l.pkgStatsDao = pkgStatsDao;
  l.pkgSourcesDao = pkgInfoSourcesDao;
  l.pkgTagsDao = pkgTagsDao;
  l.propertiesDao = pkgUserPropertiesDao;
  l.vulnsSummaryDao = pkgVulnsSummaryDao;
  l.pkgQualifiersDao = pkgQualifiersDao;
  l.versionsDao = versionsDao;
  l.statsDao = versionStatsDao;
  l.tagsDao = versionTagsDao;
  l.versionPropertiesDao = versionUserPropertiesDao;
  l.versionQualifiersDao = versionQualifiersDao;
  l.versionLicensesDao = versionLicensesDao;
  l.versionReposDao = versionReposDao;
  l.versionContributorsDao = versionContributorsDao;
  l.versionVulnsSummaryDao = versionVulnsSummaryDao;
  l.packagesDao = packagesDao;
  return out;
}

}  // namespace zv::metadata::application
