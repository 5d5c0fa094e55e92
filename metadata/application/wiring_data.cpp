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
using AppContainer = common::context::container::AppContainer;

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

// Every DAO, one instance each: the storages, the services and the GraphQL
// loaders share them. The loaders' set holds most; the rest sit beside it.
struct Daos {
  graphql::LoaderDaos loaders;
  std::shared_ptr<daos::packages::PackageDescriptionsDao> pkgDescriptions;
  std::shared_ptr<daos::sources::SourcesDao> sources;
  // One licenses DAO serves the package and the version license storages.
  std::shared_ptr<daos::licenses::LicensesDao> licenses;
  std::shared_ptr<daos::repos::ReposDao> repos;
  std::shared_ptr<daos::contributors::ContributorsDao> contributors;
  std::shared_ptr<daos::files::FilesDao> files;
  std::shared_ptr<daos::files::FileTargetsDao> fileTargets;
  std::shared_ptr<daos::relations::VersionFilesLinker> versionFilesLinker;
  std::shared_ptr<daos::packageversions::VersionPackagesLinker> versionPackagesLinker;
  std::shared_ptr<daos::packageversions::PackageVersionsLinker> packageVersionsLinker;
  std::shared_ptr<daos::fullpaths::FullPathDao> fullPaths;
};

// Row ids carry this node's number.
std::shared_ptr<storage::common::IdGenerator> newIdGenerator(const AppContainer& c,
                                                             const services::server::ServerBearer& server_bearer) {
  return storage::common::NewIdGenerator(c, uniqueIdFromServer(server_bearer), services::server::kNodeIdBits);
}

void newPackageDaos(const AppContainer& c, const std::shared_ptr<storage::common::IdGenerator>& ids, Daos& d) {
  graphql::LoaderDaos& l = d.loaders;
  l.packagesDao = shared(daos::packages::NewPackageDao(c));
  l.pkgQualifiersDao = shared(daos::packages::NewPackageQualifiersDao(c, ids));
  l.propertiesDao = shared(daos::packages::NewPackageUserPropertiesDao(c, ids));
  l.pkgTagsDao = shared(daos::packages::NewPackageTagsDao(c, ids));
  l.pkgStatsDao = shared(daos::packages::NewPackageStatsDao(c));
  l.vulnsSummaryDao = shared(daos::packages::NewPackageVulnsSummaryDao(c));
  d.pkgDescriptions = shared(daos::packages::NewPackageDescriptionsDao(c));
  d.sources = shared(daos::sources::NewSourcesDao(c));
  l.pkgSourcesDao = shared(daos::links::NewPackageInfoSourcesDao(c));
  d.licenses = shared(daos::licenses::NewLicensesDao(c));
  l.pkgLicensesDao = shared(daos::links::NewPackageLicensesDao(c));
}

void newVersionDaos(const AppContainer& c, const std::shared_ptr<storage::common::IdGenerator>& ids, Daos& d) {
  graphql::LoaderDaos& l = d.loaders;
  l.versionsDao = shared(daos::versions::NewVersionDao(c));
  l.versionQualifiersDao = shared(daos::versions::NewVersionQualifiersDao(c, ids));
  l.versionPropertiesDao = shared(daos::versions::NewVersionUserPropertiesDao(c, ids));
  l.tagsDao = shared(daos::versions::NewVersionTagsDao(c, ids));
  l.statsDao = shared(daos::versions::NewVersionStatsDao(c));
  l.versionLicensesDao = shared(daos::links::NewVersionLicensesDao(c));
  d.repos = shared(daos::repos::NewReposDao(c));
  l.versionReposDao = shared(daos::repos::NewVersionReposDao(c));
  d.contributors = shared(daos::contributors::NewContributorsDao(c));
  l.versionContributorsDao = shared(daos::links::NewVersionContributorsDao(c));
  d.files = shared(daos::files::NewFileDao(c));
  l.fileQualifiersDao = shared(daos::files::NewFileQualifiersDao(c));
  d.fileTargets = shared(daos::files::NewFileTargetsDao(c));
  // The loaders read files of versions through the link DAO.
  l.filesDao = shared(daos::relations::NewFilesVersionsDao(c));
  d.versionFilesLinker = shared(daos::relations::NewVersionFilesLinker(c, l.filesDao));
  l.versionVulnsSummaryDao = shared(daos::versions::NewVersionVulnsSummaryDao(c));
  d.versionPackagesLinker = shared(daos::packageversions::NewVersionPackagesLinker(c));
}

std::shared_ptr<storage::versions::VersionStorageService> newVersionStorage(
    const AppContainer& c, const std::shared_ptr<storage::common::IdGenerator>& ids, const Daos& d,
    const std::shared_ptr<storage::files::FileStorageService>& file_storage) {
  const graphql::LoaderDaos& l = d.loaders;
  storage::versions::VersionStorageDeps vd;
  vd.ids = ids;
  vd.versions = l.versionsDao;
  vd.qualifiers = l.versionQualifiersDao;
  vd.user_properties = l.versionPropertiesDao;
  vd.tags = l.tagsDao;
  vd.stats = l.statsDao;
  vd.licenses = storage::versions::NewLicenseStorageService(c, ids, d.licenses, l.versionLicensesDao);
  vd.packages = l.packagesDao;
  vd.repos = storage::versions::NewRepoStorageService(c, ids, d.repos, l.versionReposDao);
  vd.contributors = storage::versions::NewContributorStorageService(c, ids, d.contributors, l.versionContributorsDao);
  vd.files = storage::versionfiles::NewFileStorageService(c, ids, file_storage, d.versionFilesLinker);
  vd.vulns_summary = l.versionVulnsSummaryDao;
  vd.package_linker = d.versionPackagesLinker;
  return storage::versions::NewVersionStorageService(c, std::move(vd));
}

// The package storage over the package DAOs and the package-version storages.
std::shared_ptr<storage::packages::PackageStorageService> newPackageStorage(
    const AppContainer& c, const std::shared_ptr<storage::common::IdGenerator>& ids, Daos& d,
    const std::shared_ptr<storage::versions::VersionStorageService>& version_storage) {
  const graphql::LoaderDaos& l = d.loaders;
  d.packageVersionsLinker = shared(daos::packageversions::NewPackageVersionsLinker(c));
  storage::packages::PackageStorageDeps pd;
  pd.ids = ids;
  pd.packages = l.packagesDao;
  pd.qualifiers = l.pkgQualifiersDao;
  pd.user_properties = l.propertiesDao;
  pd.tags = l.pkgTagsDao;
  pd.stats = l.pkgStatsDao;
  pd.vulns_summary = l.vulnsSummaryDao;
  pd.descriptions = d.pkgDescriptions;
  pd.sources = storage::packages::NewSourceStorageService(c, ids, d.sources, l.pkgSourcesDao);
  pd.licenses = storage::packages::NewLicenseStorageService(c, ids, d.licenses, l.pkgLicensesDao);
  pd.versions =
      storage::packageversions::NewPackageVersionsStorageService(c, version_storage, d.packageVersionsLinker);
  pd.version_repos = storage::packageversions::NewPackageReposStorageService(
      c, version_storage, d.repos, l.versionReposDao, d.packageVersionsLinker);
  pd.version_files = storage::packageversions::NewPackageFilesStorageService(c, d.files, d.versionFilesLinker,
                                                                             d.packageVersionsLinker);
  pd.versions_dao = l.versionsDao;
  return storage::packages::NewPackageStorageService(c, std::move(pd));
}

// The permissions filter over the access client's ACL and the full paths.
std::shared_ptr<services::filters::PermissionsFilter> newPermissionsFilter(
    const AppContainer& c, const std::shared_ptr<services::accessclient::Client>& access_client, Daos& d) {
  d.fullPaths = shared(daos::fullpaths::NewFullPathDao(c));
  return services::filters::NewPermissionsFilter(c, aclFromAccessClient(access_client), d.fullPaths);
}

struct Storages {
  std::shared_ptr<storage::files::FileStorageService> files;
  std::shared_ptr<storage::versions::VersionStorageService> versions;
  std::shared_ptr<storage::packages::PackageStorageService> packages;
};

// The services and their handlers, in `out`.
void wireServices(const AppContainer& c, const Daos& d, const Storages& s, DataHandlers& out) {
  const graphql::LoaderDaos& l = d.loaders;
  auto applier = services::priority::NewServicesPriorityApplier(c);
  auto packageService =
      services::packages::NewPackageService(c, s.packages, s.versions, applier, out.permissionsFilter);
  out.packageHandler = rest::handlers::NewPackageHandler(c, packageService);
  auto versionService =
      services::versions::NewVersionService(c, s.versions, s.packages, out.permissionsFilter, applier);
  out.versionHandler = rest::handlers::NewVersionHandler(c, versionService);
  auto fileService = services::files::NewFileService(c, s.files, out.permissionsFilter);
  out.fileHandler = rest::handlers::NewFileHandler(c, fileService);
  out.searchHandler = rest::handlers::NewSearchHandler(c, packageService, versionService);
  auto statsStorage = storage::leadpaths::NewStatsStorageService(c, l.versionsDao, l.versionReposDao, d.repos);
  auto statsService = services::stats::NewStatsService(c, shared(std::move(statsStorage)), l.pkgStatsDao,
                                                       l.statsDao, packageService);
  out.statsHandler = rest::handlers::NewStatsHandler(c, statsService);
  auto pathService = services::paths::NewPathService(c, d.repos, l.versionReposDao, s.versions, s.packages);
  out.pathHandler = rest::handlers::NewPathHandler(c, pathService);
}

}  // namespace

DataHandlers wireDataHandlers(const AppContainer& c, const services::server::ServerBearer& server_bearer,
                              const std::shared_ptr<services::accessclient::Client>& access_client) {
  const auto ids = newIdGenerator(c, server_bearer);
  Daos d;
  newPackageDaos(c, ids, d);
  newVersionDaos(c, ids, d);
  Storages s;
  s.files = storage::files::NewFileStorageService(c, ids, d.files, d.loaders.fileQualifiersDao, d.fileTargets);
  s.versions = newVersionStorage(c, ids, d, s.files);
  s.packages = newPackageStorage(c, ids, d, s.versions);
  DataHandlers out;
  out.permissionsFilter = newPermissionsFilter(c, access_client, d);
  wireServices(c, d, s, out);
  // The GraphQL resolver and loaders read through the same instances.
  out.filesDao = d.files;
  out.loaderDaos = d.loaders;
  return out;
}

}  // namespace zv::metadata::application
