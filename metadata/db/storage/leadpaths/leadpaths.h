// Versions addressed by their lead file path in a repository (the link rows
// of md_ver_repos): the deletion of a repository's links at or below a
// path, which the path deletion runs first, and the resolution of full lead
// paths ("<repository>/<lead file path>") to versions and their packages,
// which the download statistics add to.
//
// Built once by the wiring; keeps no state between calls, safe from any
// number of tasks at once. Every read runs in the caller's context (and so
// in its transaction when it carries one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/repos/repos_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::storage::leadpaths {

using ::zv::metadata::common::context::container::AppContainer;

// One version found under a full lead path.
struct VersionIdentifier {
  std::int64_t VersionId = 0;
  std::int64_t PackageId = 0;
  // The repository's name, "/" and the link's lead file path, as stored.
  std::string RepoFullLeadPath;

  bool operator==(const VersionIdentifier&) const = default;
};

class StatsStorageService {
 public:
  virtual ~StatsStorageService() = default;
  // The versions stored under the full lead paths, in the order of their
  // links; a path resolves only in the repository it names, and each path
  // once (a repeated one, or one without "/", is skipped with the warning
  // "Ignoring update of stats for <path>"). Repositories, lead paths and
  // versions are read 200 a statement; no paths, no reads. The first read
  // error is returned unchanged.
  virtual Result<std::vector<VersionIdentifier>> FindVersionIdentifiersForFullLeadPaths(
      const zv::Context& ctx, const std::vector<std::string>& full_lead_paths) = 0;
};

// Logs as "stats_storage".
std::unique_ptr<StatsStorageService> NewStatsStorageService(const AppContainer& container,
                                                            std::shared_ptr<daos::versions::VersionsDao> versions,
                                                            std::shared_ptr<daos::repos::VersionReposDao> version_repos,
                                                            std::shared_ptr<daos::repos::ReposDao> repos);

// The repository storage's deletion by lead path: removes the links of the
// repository named exactly `repo_name` whose lead file path is `lead_path`
// or lies below it ("%", "_" and "^" taken literally), all its links for
// the empty path, and returns the versions that lost a link, each once. An
// unknown repository deletes nothing and is no error (logged at debug
// level as "Didn't find repo <name>, skipping"); a failed repository read
// is "delete repo failed, failed to find repo with name '<name>': <cause>";
// errors of the deletion are returned unchanged.
Result<std::vector<std::int64_t>> DeleteByRepoNameAndLeadPath(const zv::Context& ctx, daos::repos::ReposDao& repos,
                                                              daos::repos::VersionReposDao& version_repos,
                                                              commons::log::Logger& logger,
                                                              const std::string& repo_name,
                                                              const std::string& lead_path);

}  // namespace zv::metadata::db::storage::leadpaths
