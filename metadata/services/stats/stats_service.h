// StatsService: download and follower reports of the repository server,
// which knows files by path, turned into increments of the counters of the
// versions whose lead file lies at each path and of their packages; and the
// package count.
//
// An update runs in the caller's transaction (the counters add in one
// statement each); the service keeps no state and is safe to call from any
// number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/packages/stats_dao.h"
#include "metadata/db/daos/versions/stats_dao.h"
#include "metadata/db/storage/leadpaths/leadpaths.h"
#include "metadata/model/common/body.h"
#include "metadata/services/packages/package_service.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::services::stats {

using ::zv::metadata::common::context::container::AppContainer;
using Json = model::common::Json;

// One report: counts to add at a full lead path (the repository's name,
// "/", and the lead file's path in it).
struct StatsEntry {
  std::string FullLeadPath;
  std::int64_t AdditionalDownloads = 0;
  std::int64_t AdditionalFollowers = 0;

  bool operator==(const StatsEntry&) const = default;
};

// The body of a statistics update: {"items": [StatsEntry...]}.
struct StatsEntries {
  std::vector<StatsEntry> Items;

  // "items" always; an entry's keys ("full_lead_path",
  // "additional_downloads", "additional_followers") only when not empty or 0.
  Json ToRequestModel() const;
};

// The body decoded strictly: an object whose "items" (absent or null: none)
// is an array of objects; each member of the wrong JSON type, a count that
// is not a 64-bit integer, or more than `max_items` entries is an error
// (kInvalidArgument). Unknown members are ignored.
Result<StatsEntries> StatsEntriesFromRequestModel(const Json& body, std::size_t max_items = 100'000);

class StatsService {
 public:
  virtual ~StatsService() = default;
  // Adds each entry's counts to every version linked at its path and to
  // that version's package (followers to packages only). A path that
  // resolves to nothing is skipped. A negative count refuses the whole
  // update before anything is read ("bad argument, ...", kInvalidArgument).
  // The first failed write ends it; what was added stays in the caller's
  // transaction.
  virtual Status UpdateForVersionsAndPackagesUsingPaths(const zv::Context& ctx,
                                                        const std::vector<StatsEntry>& entries) = 0;
  // PackageService::CountPackages, unchanged.
  virtual Result<std::int64_t> CountPackages(const zv::Context& ctx) = 0;
};

// Logs as "stats_service".
std::shared_ptr<StatsService> NewStatsService(const AppContainer& container,
                                              std::shared_ptr<db::storage::leadpaths::StatsStorageService> storage,
                                              std::shared_ptr<db::daos::packages::PackageStatsDao> package_stats,
                                              std::shared_ptr<db::daos::versions::VersionStatsDao> version_stats,
                                              std::shared_ptr<packages::PackageService> packages);

}  // namespace zv::metadata::services::stats
