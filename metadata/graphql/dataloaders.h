// The per-request batched loaders of the GraphQL API: each gathers the ids
// that concurrently running resolvers ask for during a short window (16 ms
// or 200 ids), reads them with one DAO call, and hands every caller its own
// share. Loaders never filter by permission; the resolvers do.
//
// GraphqlDataLoaderFactory is built once and shared by every request; the
// loaders it makes belong to one request (empty caches at first) and are
// safe to use from every task of that request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commons/log/logger.h"
#include "commons/rest/handler_context.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/files/qualifiers_targets_dao.h"
#include "metadata/db/daos/links/links_daos.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/packages/properties_daos.h"
#include "metadata/db/daos/packages/stats_dao.h"
#include "metadata/db/daos/relations/files_versions.h"
#include "metadata/db/daos/repos/repos_dao.h"
#include "metadata/db/daos/versions/properties_daos.h"
#include "metadata/db/daos/versions/stats_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/services/filters/permissions_filter.h"
#include "platform/context/context.h"
#include "platform/graphql/dataloader.h"
#include "platform/graphql/value.h"

namespace zv::metadata::graphql {

namespace m = ::zv::metadata::model::records;
namespace daos = ::zv::metadata::db::daos;
using common::context::container::AppContainer;

// A row id as a loader key.
struct Int64Key {
  std::int64_t id = 0;
  std::string String() const { return std::to_string(id); }
  std::int64_t Raw() const { return id; }
};

// A row id with the version filter its load asked for. Loads of one id with
// different filters are different keys, so each gets its own answer.
struct IdWithFilterKey {
  Int64Key Key;
  std::shared_ptr<const daos::versions::VersionSearchFilter> Filter;
  std::string String() const;
  std::int64_t Raw() const { return Key.id; }
};

// The ids of `keys`, in key order.
template <class K>
std::vector<std::int64_t> RawInt64Keys(const std::vector<K>& keys) {
  std::vector<std::int64_t> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.Raw());
  return out;
}

// `count` results, each failing with `err`.
template <class V>
std::vector<Result<V>> ErrorResult(const Error& err, std::size_t count) {
  return std::vector<Result<V>>(count, Result<V>(Fail(err)));
}

// A loader of one id in, one value out (a list of rows, or one row or none).
template <class V>
class IdLoader {
 public:
  using Batch = platform::graphql::BatchLoader<Int64Key, V>;
  IdLoader(std::shared_ptr<commons::log::Logger> logger, const char* load_line, typename Batch::BatchFn fn,
           platform::graphql::LoaderOptions options)
      : logger_(std::move(logger)), load_line_(load_line), loader_(std::move(fn), std::move(options)) {}

  // The value of `id`, once its batch is answered.
  platform::graphql::Future<Result<V>> Load(const zv::Context& ctx, std::int64_t id) {
    logger_->Debugfc(ctx, load_line_, id);
    return loader_.Load(ctx, Int64Key{id});
  }

 private:
  std::shared_ptr<commons::log::Logger> logger_;
  const char* load_line_;
  Batch loader_;
};

using FilesLoader = IdLoader<std::vector<m::CompoundFileVersionFileTarget>>;
using FileQualifiersLoader = IdLoader<std::vector<m::MetadataFileQualifier>>;
using PackageLicensesLoader = IdLoader<std::vector<m::CompoundLicensePackageLicense>>;
using PackageStatsLoader = IdLoader<std::optional<m::MetadataPackageStats>>;
using PackageQualifiersLoader = IdLoader<std::vector<m::MetadataPackageQualifier>>;
using PackageSourcesLoader = IdLoader<std::vector<m::CompoundSourcesPackageInfoSources>>;
using PackageTagsLoader = IdLoader<std::vector<m::MetadataPackageTag>>;
using PackagePropertiesLoader = IdLoader<std::vector<m::MetadataPackageUserProperty>>;
using PackageVulnerabilitySummaryLoader = IdLoader<std::optional<m::MetadataPackageVulnsSummary>>;
using VersionStatsLoader = IdLoader<std::optional<m::MetadataVersionStats>>;
using VersionTagsLoader = IdLoader<std::vector<m::MetadataVersionTag>>;
using VersionPropertiesLoader = IdLoader<std::vector<m::MetadataVersionUserProperty>>;
using VersionQualifiersLoader = IdLoader<std::vector<m::MetadataVersionQualifier>>;
using VersionLicensesLoader = IdLoader<std::vector<m::CompoundLicenseVersionLicense>>;
using VersionReposLoader = IdLoader<std::vector<m::CompoundRepoVersionRepo>>;
using VersionContributorsLoader = IdLoader<std::vector<m::CompoundContributorVersionContributor>>;
using VersionVulnerabilitySummaryLoader = IdLoader<std::optional<m::MetadataVersionVulnsSummary>>;
// An id without a package row fails alone with "cannot find package %d".
using PackagesLoader = IdLoader<m::MetadataPackage>;

// The versions of packages or files matching a filter, and the count of a
// package's complete versions. The filter's limit and offset apply to each
// package's (or file's) own list.
class VersionsLoader {
 public:
  using Versions = std::vector<m::MetadataVersion>;
  VersionsLoader(const AppContainer& container, std::shared_ptr<daos::versions::VersionsDao> dao,
                 const platform::graphql::LoaderOptions& options);

  platform::graphql::Future<Result<Versions>> LoadVersionsByFileId(const zv::Context& ctx, std::int64_t file_id,
                                                                   const daos::versions::VersionSearchFilter& filter);
  platform::graphql::Future<Result<Versions>> LoadVersionsByPackageId(
      const zv::Context& ctx, std::int64_t package_id, const daos::versions::VersionSearchFilter& filter);
  // Saturated at 2147483647; 0 for a package without complete versions.
  platform::graphql::Future<Result<std::int32_t>> LoadVersionsCountByPackageId(const zv::Context& ctx,
                                                                              std::int64_t package_id);

 private:
  std::shared_ptr<commons::log::Logger> logger_;
  platform::graphql::BatchLoader<IdWithFilterKey, Versions> loaderByPackage;
  platform::graphql::BatchLoader<IdWithFilterKey, Versions> loaderByFiles;
  platform::graphql::BatchLoader<Int64Key, std::int32_t> countLoader;
};

// Values a request makes once and reads again wherever its document reaches
// them: the readable version nodes of a package or a file under one filter,
// which a document that goes from a version to its package and back asks
// for at every level. Safe to use from any thread.
class NodeListMemo {
 public:
  using Nodes = platform::graphql::Future<Result<platform::graphql::Value>>;
  // The value under `key`, from `make` on its first use.
  Nodes Get(const std::string& key, const std::function<Nodes()>& make);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Nodes> values_;  // guarded by mu_
};

// One request's loaders and the caller's permission filter.
struct RequestLoaders {
  std::shared_ptr<services::filters::PermissionsFilter> permissions;
  std::shared_ptr<NodeListMemo> node_lists;
  std::shared_ptr<FilesLoader> files;
  std::shared_ptr<FileQualifiersLoader> file_qualifiers;
  std::shared_ptr<PackageLicensesLoader> package_licenses;
  std::shared_ptr<PackageStatsLoader> package_stats;
  std::shared_ptr<PackageQualifiersLoader> package_qualifiers;
  std::shared_ptr<PackageSourcesLoader> package_sources;
  std::shared_ptr<PackageTagsLoader> package_tags;
  std::shared_ptr<PackagePropertiesLoader> package_properties;
  std::shared_ptr<PackageVulnerabilitySummaryLoader> package_vulnerability_summary;
  std::shared_ptr<VersionsLoader> versions;
  std::shared_ptr<VersionStatsLoader> version_stats;
  std::shared_ptr<VersionTagsLoader> version_tags;
  std::shared_ptr<VersionPropertiesLoader> version_properties;
  std::shared_ptr<VersionQualifiersLoader> version_qualifiers;
  std::shared_ptr<VersionLicensesLoader> version_licenses;
  std::shared_ptr<VersionReposLoader> version_repos;
  std::shared_ptr<VersionContributorsLoader> version_contributors;
  std::shared_ptr<VersionVulnerabilitySummaryLoader> version_vulnerability_summary;
  std::shared_ptr<PackagesLoader> packages;
};

// The DAOs the loaders read, shared by every request.
struct LoaderDaos {
  std::shared_ptr<daos::relations::FilesVersionsDao> filesDao;
  std::shared_ptr<daos::files::FileQualifiersDao> fileQualifiersDao;
  std::shared_ptr<daos::links::PackageLicensesDao> pkgLicensesDao;
  std::shared_ptr<daos::packages::PackageStatsDao> pkgStatsDao;
  std::shared_ptr<daos::links::PackageInfoSourcesDao> pkgSourcesDao;
  std::shared_ptr<daos::packages::PackageTagsDao> pkgTagsDao;
  std::shared_ptr<daos::packages::PackageUserPropertiesDao> propertiesDao;
  std::shared_ptr<daos::packages::PackageVulnsSummaryDao> vulnsSummaryDao;
  std::shared_ptr<daos::packages::PackageQualifiersDao> pkgQualifiersDao;
  std::shared_ptr<daos::versions::VersionsDao> versionsDao;
  std::shared_ptr<daos::versions::VersionStatsDao> statsDao;
  std::shared_ptr<daos::versions::VersionTagsDao> tagsDao;
  std::shared_ptr<daos::versions::VersionUserPropertiesDao> versionPropertiesDao;
  std::shared_ptr<daos::versions::VersionQualifiersDao> versionQualifiersDao;
  std::shared_ptr<daos::links::VersionLicensesDao> versionLicensesDao;
  std::shared_ptr<daos::repos::VersionReposDao> versionReposDao;
  std::shared_ptr<daos::links::VersionContributorsDao> versionContributorsDao;
  std::shared_ptr<daos::versions::VersionVulnsSummaryDao> versionVulnsSummaryDao;
  std::shared_ptr<daos::packages::PackagesDao> packagesDao;
};

// Builds the loaders of each request. It owns the worker pool that runs
// every batch (and its window timers); the destructor stops and joins it.
class GraphqlDataLoaderFactory {
 public:
  GraphqlDataLoaderFactory(std::shared_ptr<const AppContainer> container, LoaderDaos daos,
                           platform::graphql::LoaderOptions options = {});
  ~GraphqlDataLoaderFactory();

  // A fresh set of the 19 loaders with `permissions`.
  RequestLoaders NewRequestLoaders(std::shared_ptr<services::filters::PermissionsFilter> permissions) const;

 private:
  std::shared_ptr<const AppContainer> container_;
  LoaderDaos daos_;
  platform::graphql::LoaderOptions options_;
};

// 16 workers with a queue bound; its window is 16 ms and capacity 200.
platform::graphql::LoaderOptions DefaultLoaderOptions();

// Stores the filter under "permissions_filter" and each loader under its
// "..._dataloader" key of the request's store.
void AttachLoaders(commons::rest::HandlerContext& c, const RequestLoaders& loaders);
// `ctx` carrying the loaders, where the resolvers find them.
zv::Context WithLoaders(const zv::Context& ctx, std::shared_ptr<const RequestLoaders> loaders);
// The loaders of a request's context; a context without them is a
// programming fault (std::logic_error).
const RequestLoaders& ExtractLoaders(const zv::Context& ctx);

}  // namespace zv::metadata::graphql
