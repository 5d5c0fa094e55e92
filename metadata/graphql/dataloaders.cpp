#include "metadata/graphql/dataloaders.h"

#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "metadata/base/logger_bearer.h"
#include "metadata/util/jobs/epoch.h"

namespace zv::metadata::graphql {
namespace {

namespace pg = ::zv::platform::graphql;
using daos::versions::VersionSearchFilter;

const zv::ContextKey<std::shared_ptr<const RequestLoaders>> kLoadersKey{"zv.metadata.graphql.loaders"};

// "[12 15 40]"
template <class K>
std::string KeyTexts(const std::vector<K>& keys) {
  std::vector<std::string> texts;
  texts.reserve(keys.size());
  for (const auto& k : keys) texts.push_back(k.String());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

std::string ShowList(const std::optional<daos::ListFilter>& f) {
  if (!f) return "-";
  std::string out = f->Empty ? (*f->Empty ? "E1" : "E0") : "";
  if (f->Patterns) out += fmt::format("P{}", fmt::join(*f->Patterns, "\x1f"));
  return out;
}

// Every member that changes what a versions load answers.
std::string FilterText(const VersionSearchFilter& f) {
  auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  auto time = [](const std::optional<util::jobs::Time>& t) {
    return t ? std::to_string(util::jobs::UnixMillis(*t)) : std::string("-");
  };
  std::string vulns = "-";
  if (f.Vulnerabilities) {
    vulns.clear();
    for (const auto& v : *f.Vulnerabilities) vulns += fmt::format("{}:{},", static_cast<int>(v.Level), v.MinCount);
  }
  std::string props = "-";
  if (f.Properties) {
    props.clear();
    for (const auto& [n, v] : *f.Properties) props += fmt::format("{}\x1e{}\x1f", n, v);
  }
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{} {}|{}|{}|{}", opt(f.NamePattern), time(f.CreatedMin),
                     time(f.CreatedMax), opt(f.SizeMin), opt(f.SizeMax), ShowList(f.Licenses), ShowList(f.Tags), vulns,
                     props, f.OrderByField, f.OrderByDirection, f.Limit, f.Offset, f.PageEachOwner);
}

// The batch's keys grouped by their filter, keeping the first key's order.
std::vector<std::pair<VersionSearchFilter, std::vector<std::size_t>>> ByFilter(
    const std::vector<IdWithFilterKey>& keys) {
  std::vector<std::pair<VersionSearchFilter, std::vector<std::size_t>>> out;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].Filter) throw std::logic_error("versions loader key without a filter");
    auto [it, added] = index.emplace(FilterText(*keys[i].Filter), out.size());
    if (added) out.emplace_back(*keys[i].Filter, std::vector<std::size_t>{});
    out[it->second].second.push_back(i);
  }
  return out;
}

using Versions = std::vector<m::MetadataVersion>;
using VersionsRead = std::function<Result<std::map<std::int64_t, Versions>>(
    const zv::Context&, const VersionSearchFilter&, const std::vector<std::int64_t>&)>;

// The batch function of a filtered versions loader: one read per distinct
// filter of the batch, each owner's list paged on its own (not the batch's).
pg::BatchLoader<IdWithFilterKey, Versions>::BatchFn FilteredVersionsBatch(std::shared_ptr<commons::log::Logger> logger,
                                                                         const char* batch_line, VersionsRead read) {
  return [logger = std::move(logger), batch_line, read = std::move(read)](
             const zv::Context& ctx, const std::vector<IdWithFilterKey>& keys) -> Result<std::vector<Result<Versions>>> {
    // The ids alone: the filters' texts would drown them.
    logger->Debugfc(ctx, batch_line, fmt::format("[{}]", fmt::join(RawInt64Keys(keys), " ")));
    std::vector<Result<Versions>> out(keys.size(), Versions{});
    for (auto& [filter, members] : ByFilter(keys)) {
      VersionSearchFilter each = filter;
      each.PageEachOwner = true;
      std::vector<std::int64_t> ids;
      for (auto i : members) ids.push_back(keys[i].Raw());
      auto rows = read(ctx, each, ids);
      if (!rows) return ErrorResult<Versions>(rows.error(), keys.size());
      for (auto i : members) {
        auto it = rows->find(keys[i].Raw());
        if (it != rows->end()) out[i] = it->second;
      }
    }
    return out;
  };
}

// A batch function over a DAO answering a map from id to value: each key
// gets the map's value, or `missing(id)` when the map has none.
template <class V, class Map, class Read, class Missing>
typename pg::BatchLoader<Int64Key, V>::BatchFn MapBatch(std::shared_ptr<commons::log::Logger> logger,
                                                        const char* batch_line, Read read, Missing missing) {
  return [logger = std::move(logger), batch_line, read = std::move(read), missing = std::move(missing)](
             const zv::Context& ctx, const std::vector<Int64Key>& keys) -> Result<std::vector<Result<V>>> {
    logger->Debugfc(ctx, batch_line, KeyTexts(keys));
    auto ids = RawInt64Keys(keys);
    Result<Map> found = read(ctx, ids);
    if (!found) return ErrorResult<V>(found.error(), ids.size());
    std::vector<Result<V>> out;
    out.reserve(ids.size());
    for (auto id : ids) {
      auto it = found->find(id);
      if (it == found->end()) out.push_back(missing(id));
      else out.push_back(V(it->second));
    }
    return out;
  };
}

template <class Row>
Result<std::vector<Row>> EmptyList(std::int64_t) {
  return std::vector<Row>{};
}
template <class Row>
Result<std::optional<Row>> NoRow(std::int64_t) {
  return std::optional<Row>{};
}

// Builds a list loader over `read` (ids -> map of id to rows).
template <class Row, class Read>
std::shared_ptr<IdLoader<std::vector<Row>>> ListLoader(const AppContainer& c, const char* name, const char* load_line,
                                                       const char* batch_line, Read read,
                                                       const pg::LoaderOptions& options) {
  auto logger = c.Logger()->GetLogger(name);
  auto fn = MapBatch<std::vector<Row>, std::map<std::int64_t, std::vector<Row>>>(logger, batch_line, std::move(read),
                                                                                  EmptyList<Row>);
  return std::make_shared<IdLoader<std::vector<Row>>>(logger, load_line, std::move(fn), options);
}

// Builds a loader of at most one row per id over `read` (ids -> map of id to row).
template <class Row, class Read>
std::shared_ptr<IdLoader<std::optional<Row>>> RowLoader(const AppContainer& c, const char* name, const char* load_line,
                                                        const char* batch_line, Read read,
                                                        const pg::LoaderOptions& options) {
  auto logger = c.Logger()->GetLogger(name);
  auto fn = MapBatch<std::optional<Row>, std::map<std::int64_t, Row>>(logger, batch_line, std::move(read), NoRow<Row>);
  return std::make_shared<IdLoader<std::optional<Row>>>(logger, load_line, std::move(fn), options);
}

// Reads of sub-table DAOs: `Method` of `dao` with the context and the ids.
#define ZV_READ(dao, Method) \
  [p = (dao)](const zv::Context& ctx, const std::vector<std::int64_t>& ids) { return p->Method(ctx, ids); }

}  // namespace

NodeListMemo::Nodes NodeListMemo::Get(const std::string& key, const std::function<Nodes()>& make) {
  {
    std::lock_guard lk(mu_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
  }
  // Made outside the lock: `make` may answer at once, through callbacks
  // that ask again.
  Nodes made = make();
  std::lock_guard lk(mu_);
  return values_.try_emplace(key, std::move(made)).first->second;
}

std::string IdWithFilterKey::String() const {
  return Filter ? Key.String() + "|" + FilterText(*Filter) : Key.String();
}

VersionsLoader::VersionsLoader(const AppContainer& container, std::shared_ptr<daos::versions::VersionsDao> dao,
                               const pg::LoaderOptions& options)
    : logger_(container.Logger()->GetLogger("versions_dataloader")),
      loaderByPackage(FilteredVersionsBatch(
                          logger_, "fetching versions for package keys: %v",
                          [dao](const zv::Context& ctx, const VersionSearchFilter& filter,
                                const std::vector<std::int64_t>& ids) -> Result<std::map<std::int64_t, Versions>> {
                            auto rows = dao->FindByPackagesIds(ctx, &filter, ids);
                            if (!rows) return Fail(rows.error());
                            std::map<std::int64_t, Versions> by_package;
                            for (auto& v : *rows) by_package[v.PackageId].push_back(std::move(v));
                            return by_package;
                          }),
                      options),
      loaderByFiles(FilteredVersionsBatch(
                        logger_, "fetching versions for file keys: %v",
                        [dao](const zv::Context& ctx, const VersionSearchFilter& filter,
                              const std::vector<std::int64_t>& ids) { return dao->FindByFileIds(ctx, &filter, ids); }),
                    options),
      countLoader(
          [logger = logger_, dao](const zv::Context& ctx,
                                  const std::vector<Int64Key>& keys) -> Result<std::vector<Result<std::int32_t>>> {
            logger->Debugfc(ctx, "fetching versions count for package keys: %v", KeyTexts(keys));
            auto ids = RawInt64Keys(keys);
            auto counts = dao->CountVersions(ctx, 1, ids);
            if (!counts) return ErrorResult<std::int32_t>(counts.error(), ids.size());
            std::vector<Result<std::int32_t>> out;
            for (auto id : ids) {
              auto it = counts->find(id);
              std::int64_t n = it == counts->end() ? 0 : it->second;
              out.push_back(static_cast<std::int32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::int32_t>::max())));
            }
            return out;
          },
          options) {}

pg::Future<Result<VersionsLoader::Versions>> VersionsLoader::LoadVersionsByFileId(const zv::Context& ctx,
                                                                                 std::int64_t file_id,
                                                                                 const VersionSearchFilter& filter) {
  logger_->Debugfc(ctx, "calling Load on batched version loader for file key: %v", file_id);
  return loaderByFiles.Load(ctx, IdWithFilterKey{{file_id}, std::make_shared<const VersionSearchFilter>(filter)});
}

pg::Future<Result<VersionsLoader::Versions>> VersionsLoader::LoadVersionsByPackageId(
    const zv::Context& ctx, std::int64_t package_id, const VersionSearchFilter& filter) {
  logger_->Debugfc(ctx, "calling Load on batched version loader for package key: %v", package_id);
  return loaderByPackage.Load(ctx, IdWithFilterKey{{package_id}, std::make_shared<const VersionSearchFilter>(filter)});
}

pg::Future<Result<std::int32_t>> VersionsLoader::LoadVersionsCountByPackageId(const zv::Context& ctx,
                                                                            std::int64_t package_id) {
  logger_->Debugfc(ctx, "calling Load on batched versions count loader for package key: %v", package_id);
  return countLoader.Load(ctx, Int64Key{package_id});
}

pg::LoaderOptions DefaultLoaderOptions() {
  pg::LoaderOptions o;
  o.capacity = 200;
  o.window = std::chrono::milliseconds(16);
  o.pool = std::make_shared<pg::TaskPool>(16, 100000);
  return o;
}

GraphqlDataLoaderFactory::GraphqlDataLoaderFactory(std::shared_ptr<const AppContainer> container, LoaderDaos daos,
                                                   pg::LoaderOptions options)
    : container_(std::move(container)), daos_(std::move(daos)), options_(std::move(options)) {
  if (!options_.pool) options_.pool = DefaultLoaderOptions().pool;
}

GraphqlDataLoaderFactory::~GraphqlDataLoaderFactory() {
  if (options_.pool) options_.pool->Stop();
}

RequestLoaders GraphqlDataLoaderFactory::NewRequestLoaders(
    std::shared_ptr<services::filters::PermissionsFilter> permissions) const {
  const AppContainer& c = *container_;
  const auto& d = daos_;
  const auto& o = options_;
  RequestLoaders l;
  l.permissions = std::move(permissions);
  l.node_lists = std::make_shared<NodeListMemo>();
  l.files = ListLoader<m::CompoundFileVersionFileTarget>(
      c, "files_dataloader", "calling Load on batched file loader for key: %v", "fetching files for keys: %v",
      ZV_READ(d.filesDao, FindCompoundByVersionIds), o);
  l.file_qualifiers = ListLoader<m::MetadataFileQualifier>(
      c, "file_qualifiers_dataloader", "calling Load on batched file qualifiers loader for key: %v",
      "fetching file qualifiers for keys: %v", ZV_READ(d.fileQualifiersDao, FindByFileIds), o);
  l.package_licenses = ListLoader<m::CompoundLicensePackageLicense>(
      c, "package_licenses_dataloader", "calling Load on batched package licenses loader for key: %v",
      "fetching package licenses for keys: %v", ZV_READ(d.pkgLicensesDao, FindCompoundByPackageIds), o);
  l.package_stats = RowLoader<m::MetadataPackageStats>(
      c, "package_stats_dataloader", "calling Load on batched package stats loader for key: %v",
      "fetching package stats for keys: %v", ZV_READ(d.pkgStatsDao, FindByPackageIds), o);
  l.package_qualifiers = ListLoader<m::MetadataPackageQualifier>(
      c, "package_qualifiers_dataloader", "calling Load on batched package qualifiers loader for key: %v",
      "fetching package qualifiers for keys: %v", ZV_READ(d.pkgQualifiersDao, FindByPackageIds), o);
  l.package_sources = ListLoader<m::CompoundSourcesPackageInfoSources>(
      c, "package_sources_dataloader", "calling Load on batched package sources loader for key: %v",
      "fetching package sources for keys: %v", ZV_READ(d.pkgSourcesDao, FindCompoundByPackageIds), o);
  l.package_tags = ListLoader<m::MetadataPackageTag>(
      c, "package_tags_dataloader", "calling Load on batched package tags loader for key: %v",
      "fetching package tags for keys: %v", ZV_READ(d.pkgTagsDao, FindByPackageIds), o);
  l.package_properties = ListLoader<m::MetadataPackageUserProperty>(
      c, "package_properties_dataloader", "calling Load on batched user properties loader for key: %v",
      "fetching properties for keys: %v", ZV_READ(d.propertiesDao, FindByPackageIds), o);
  l.package_vulnerability_summary = RowLoader<m::MetadataPackageVulnsSummary>(
      c, "package_vulnerability_summary_dataloader",
      "calling Load on batched package vulnerabilities loader for key: %v",
      "fetching package vulnerability summary for keys: %v", ZV_READ(d.vulnsSummaryDao, FindByPackageIds), o);
  l.versions = std::make_shared<VersionsLoader>(c, d.versionsDao, o);
  l.version_stats = RowLoader<m::MetadataVersionStats>(
      c, "version_stats_dataloader", "calling Load on batched version stats loader for key: %v",
      "fetching version stats for keys: %v", ZV_READ(d.statsDao, FindByVersionIds), o);
  l.version_tags = ListLoader<m::MetadataVersionTag>(
      c, "version_tags_dataloader", "calling Load on batched version tags loader for key: %v",
      "fetching version tags for keys: %v", ZV_READ(d.tagsDao, FindByVersionIds), o);
  l.version_properties = ListLoader<m::MetadataVersionUserProperty>(
      c, "version_properties_dataloader", "calling Load on batched version properties loader for key: %v",
      "fetching version properties for keys: %v", ZV_READ(d.versionPropertiesDao, FindByVersionIds), o);
  l.version_qualifiers = ListLoader<m::MetadataVersionQualifier>(
      c, "version_qualifiers_dataloader", "calling Load on batched version qualifiers loader for key: %v",
      "fetching version qualifiers for keys: %v", ZV_READ(d.versionQualifiersDao, FindByVersionIds), o);
  l.version_licenses = ListLoader<m::CompoundLicenseVersionLicense>(
      c, "version_licenses_dataloader", "calling Load on batched version licenses loader for key: %v",
      "fetching version licenses for keys: %v", ZV_READ(d.versionLicensesDao, FindCompoundByVersionIds), o);
  l.version_repos = ListLoader<m::CompoundRepoVersionRepo>(
      c, "version_repos_dataloader", "calling Load on batched version repos loader for key: %v",
      "fetching version repos for keys: %v", ZV_READ(d.versionReposDao, FindCompoundByVersionIds), o);
  l.version_contributors = ListLoader<m::CompoundContributorVersionContributor>(
      c, "version_contributors_dataloader", "calling Load on batched version contributors loader for key: %v",
      "fetching version contributors for keys: %v", ZV_READ(d.versionContributorsDao, FindCompoundByVersionIds), o);
  l.version_vulnerability_summary = RowLoader<m::MetadataVersionVulnsSummary>(
      c, "version_vulnerability_summary_dataloader",
      "calling Load on batched version vulnerability summary loader for key: %v",
      "fetching version vulnerability summary for keys: %v", ZV_READ(d.versionVulnsSummaryDao, FindByVersionIds), o);
  {
    auto logger = c.Logger()->GetLogger("packages_dataloader");
    auto fn = MapBatch<m::MetadataPackage, std::map<std::int64_t, m::MetadataPackage>>(
        logger, "fetching packages for keys: %v", ZV_READ(d.packagesDao, FindById),
        [](std::int64_t id) -> Result<m::MetadataPackage> {
          return Fail(Error(fmt::format("cannot find package {}", id), ErrorKind::kNotFound));
        });
    l.packages = std::make_shared<PackagesLoader>(logger, "calling Load on batched package loader for key: %v",
                                                  std::move(fn), o);
  }
  return l;
}

#undef ZV_READ

void AttachLoaders(commons::rest::HandlerContext& c, const RequestLoaders& l) {
  c.Set("permissions_filter", l.permissions);
  c.Set("files_dataloader", l.files);
  c.Set("file_qualifiers_dataloader", l.file_qualifiers);
  c.Set("package_licenses_dataloader", l.package_licenses);
  c.Set("package_stats_dataloader", l.package_stats);
  c.Set("package_qualifiers_dataloader", l.package_qualifiers);
  c.Set("package_sources_dataloader", l.package_sources);
  c.Set("package_tags_dataloader", l.package_tags);
  c.Set("package_properties_dataloader", l.package_properties);
  c.Set("package_vulnerability_summary_dataloader", l.package_vulnerability_summary);
  c.Set("versions_dataloader", l.versions);
  c.Set("version_stats_dataloader", l.version_stats);
  c.Set("version_tags_dataloader", l.version_tags);
  c.Set("version_properties_dataloader", l.version_properties);
  c.Set("version_qualifiers_dataloader", l.version_qualifiers);
  c.Set("version_licenses_dataloader", l.version_licenses);
  c.Set("version_repos_dataloader", l.version_repos);
  c.Set("version_contributors_dataloader", l.version_contributors);
  c.Set("version_vulnerability_summary_dataloader", l.version_vulnerability_summary);
  c.Set("packages_dataloader", l.packages);
}

zv::Context WithLoaders(const zv::Context& ctx, std::shared_ptr<const RequestLoaders> loaders) {
  return ctx.WithValue(kLoadersKey, std::move(loaders));
}

const RequestLoaders& ExtractLoaders(const zv::Context& ctx) {
  const auto* l = ctx.Value(kLoadersKey);
  if (l == nullptr || *l == nullptr) throw std::logic_error("no GraphQL loaders in the request context");
  return **l;
}

}  // namespace zv::metadata::graphql
