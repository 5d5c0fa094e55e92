// PathService: what a path deleted in a repository takes with it: the links
// of that repository's versions whose lead file lies at or below the path,
// then the versions left in no repository, then the packages left without
// versions.
//
// The three steps run as one piece of work handed once to the caller's
// runner, which gives it one transaction: either the whole cascade commits
// or nothing does, so a failed deletion can simply be repeated. Inside, the
// storage reads run one after the other in that transaction
// ("force_no_parallel").
//
// Keeps no state; safe to call from any number of tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/repos/repos_dao.h"
#include "metadata/db/storage/packages/package_storage.h"
#include "metadata/db/storage/versions/version_storage.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::services::paths {

using ::zv::metadata::common::context::container::AppContainer;

// One piece of work run in a context of the runner's choosing.
using Step = std::function<Status(const zv::Context& ctx)>;
// Runs `step` (in a transaction of its own, retried as the runner sees fit)
// and returns its error, or the transaction's.
using StepRunner = std::function<Status(const Step& step)>;

class PathService {
 public:
  virtual ~PathService() = default;
  // True when at least one version link lay at or below `path` in the
  // repository `repo_name` (an empty path is the whole repository), false
  // when none did. "bad argument, repo name cannot be empty"
  // (kInvalidArgument) without running anything for an empty repository
  // name; otherwise the runner's error.
  virtual Result<bool> DeletePath(const zv::Context& ctx, const std::string& repo_name, const std::string& path,
                                  const StepRunner& runner) = 0;
};

// Logs as "path_service".
std::shared_ptr<PathService> NewPathService(const AppContainer& container,
                                            std::shared_ptr<db::daos::repos::ReposDao> repos,
                                            std::shared_ptr<db::daos::repos::VersionReposDao> version_repos,
                                            std::shared_ptr<db::storage::versions::VersionStorageService> versions,
                                            std::shared_ptr<db::storage::packages::PackageStorageService> packages);

}  // namespace zv::metadata::services::paths
