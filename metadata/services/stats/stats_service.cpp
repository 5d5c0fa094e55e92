#include "metadata/services/stats/stats_service.h"

#include <map>
#include <utility>

#include "commons/log/logger.h"
#include "metadata/base/logger_bearer.h"
#include "platform/format/format.h"

namespace zv::metadata::services::stats {
namespace {

using db::storage::leadpaths::VersionIdentifier;

Error BadArgument(std::string text) { return Error(std::move(text), ErrorKind::kInvalidArgument); }

Result<StatsEntry> EntryFromRequestModel(const Json& body) {
  model::common::Reader r(body, "StatsEntry");
  if (auto st = r.Check(); !st) return Fail(st.error().WithKind(ErrorKind::kInvalidArgument));
  StatsEntry e;
  Status st = r.Str("full_lead_path", e.FullLeadPath);
  if (st) st = r.Int("additional_downloads", e.AdditionalDownloads);
  if (st) st = r.Int("additional_followers", e.AdditionalFollowers);
  if (!st) return Fail(st.error().WithKind(ErrorKind::kInvalidArgument));
  return e;
}

class statsService final : public StatsService {
 public:
  statsService(const AppContainer& container, std::shared_ptr<db::storage::leadpaths::StatsStorageService> storage,
               std::shared_ptr<db::daos::packages::PackageStatsDao> package_stats,
               std::shared_ptr<db::daos::versions::VersionStatsDao> version_stats,
               std::shared_ptr<packages::PackageService> packages)
      : logger(container.Logger()->GetLogger("stats_service")),
        statsStorageService(std::move(storage)),
        packageStatsDao(std::move(package_stats)),
        versionStatsDao(std::move(version_stats)),
        packageService(std::move(packages)) {}

  Status UpdateForVersionsAndPackagesUsingPaths(const zv::Context& ctx,
                                                const std::vector<StatsEntry>& entries) override {
    logger->Debugfc(ctx, "Processing %v stats", entries.size());
    std::vector<std::string> paths;
    std::map<std::string, std::vector<const StatsEntry*>> byPath;
    paths.reserve(entries.size());
    for (const auto& e : entries) {
      paths.push_back(e.FullLeadPath);
      byPath[e.FullLeadPath].push_back(&e);
    }
    auto identifiers = statsStorageService->FindVersionIdentifiersForFullLeadPaths(ctx, paths);
    if (!identifiers) return Fail(Errorf("Failed to find version identifiers with error: %w", identifiers.error()));
    for (const auto& id : *identifiers) {
      logger->Tracefc(ctx, "Processing stats for version id '%v' from path '%v'", id.VersionId, id.RepoFullLeadPath);
      auto group = byPath.find(id.RepoFullLeadPath);
      if (group == byPath.end()) continue;
      for (const StatsEntry* e : group->second) {
        logger->Tracefc(ctx, "Processing stat: '%s' for version id '%v' from path '%v'", Describe(*e), id.VersionId,
                        id.RepoFullLeadPath);
        if (auto st = apply(ctx, *e, id); !st) return st;
      }
    }
    return Ok();
  }

  Result<std::int64_t> CountPackages(const zv::Context& ctx) override { return packageService->CountPackages(ctx); }

 private:
  // The entry as "%+v" prints a record: its fields by name.
  static std::string Describe(const StatsEntry& e) {
    return format::Sprintf("{FullLeadPath:%s AdditionalDownloads:%d AdditionalFollowers:%d}", e.FullLeadPath,
                           e.AdditionalDownloads, e.AdditionalFollowers);
  }

  Status apply(const zv::Context& ctx, const StatsEntry& e, const VersionIdentifier& id) {
    model::records::MetadataPackageStats package;
    package.PackageId = id.PackageId;
    package.FollowerCount = e.AdditionalFollowers;
    package.DownloadCount = e.AdditionalDownloads;
    auto p = packageStatsDao->CreateOrIncrement(ctx, package);
    if (!p.flag && !p.status) {
      return Fail(Errorf("Failed to create or increment package stats with error: %w", p.status.error()));
    }
    model::records::MetadataVersionStats version;
    version.VersionId = id.VersionId;
    version.DownloadCount = e.AdditionalDownloads;
    auto v = versionStatsDao->CreateOrIncrement(ctx, version);
    if (!v.flag && !v.status) {
      return Fail(Errorf("Failed to create or increment version stats with error: %w", v.status.error()));
    }
    return Ok();
  }

  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<db::storage::leadpaths::StatsStorageService> statsStorageService;
  std::shared_ptr<db::daos::packages::PackageStatsDao> packageStatsDao;
  std::shared_ptr<db::daos::versions::VersionStatsDao> versionStatsDao;
  std::shared_ptr<packages::PackageService> packageService;
};

}  // namespace

Json StatsEntries::ToRequestModel() const {
  Json items = Json::array();
  for (const auto& e : Items) {
    Json j = Json::object();
    model::common::PutStr(j, "full_lead_path", e.FullLeadPath);
    model::common::PutInt(j, "additional_downloads", e.AdditionalDownloads);
    model::common::PutInt(j, "additional_followers", e.AdditionalFollowers);
    items.push_back(std::move(j));
  }
  Json body = Json::object();
  body["items"] = std::move(items);
  return body;
}

Result<StatsEntries> StatsEntriesFromRequestModel(const Json& body, std::size_t max_items) {
  model::common::Reader r(body, "StatsEntries");
  if (auto st = r.Check(); !st) return Fail(st.error().WithKind(ErrorKind::kInvalidArgument));
  StatsEntries out;
  const Json* items = r.Find("items");
  if (items == nullptr || items->is_null()) return out;
  if (!items->is_array()) {
    return Fail(model::common::WrongTypeError("StatsEntries", "items", *items, "array")
                    .WithKind(ErrorKind::kInvalidArgument));
  }
  if (items->size() > max_items) {
    return Fail(BadArgument(format::Sprintf("bad argument, more than %d stats entries", max_items)));
  }
  out.Items.reserve(items->size());
  for (const auto& item : *items) {
    auto e = EntryFromRequestModel(item);
    if (!e) return Fail(e.error());
    out.Items.push_back(std::move(*e));
  }
  return out;
}

std::shared_ptr<StatsService> NewStatsService(const AppContainer& container,
                                              std::shared_ptr<db::storage::leadpaths::StatsStorageService> storage,
                                              std::shared_ptr<db::daos::packages::PackageStatsDao> package_stats,
                                              std::shared_ptr<db::daos::versions::VersionStatsDao> version_stats,
                                              std::shared_ptr<packages::PackageService> packages) {
  return std::make_shared<statsService>(container, std::move(storage), std::move(package_stats),
                                        std::move(version_stats), std::move(packages));
}

}  // namespace zv::metadata::services::stats
