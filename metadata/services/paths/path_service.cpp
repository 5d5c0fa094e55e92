#include "metadata/services/paths/path_service.h"

#include <utility>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/base/db/context_keys.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/db/storage/leadpaths/leadpaths.h"

namespace zv::metadata::services::paths {
namespace {

using PackageStorage = db::storage::packages::PackageStorageService;
using VersionStorage = db::storage::versions::VersionStorageService;

class pathService final : public PathService {
 public:
  pathService(const AppContainer& container, std::shared_ptr<db::daos::repos::ReposDao> repos,
              std::shared_ptr<db::daos::repos::VersionReposDao> version_repos,
              std::shared_ptr<VersionStorage> versions, std::shared_ptr<PackageStorage> packages)
      : logger(container.Logger()->GetLogger("path_service")),
        reposDao(std::move(repos)),
        versionReposDao(std::move(version_repos)),
        versionStorage(std::move(versions)),
        packageStorage(std::move(packages)) {}

  Result<bool> DeletePath(const zv::Context& ctx, const std::string& repo_name, const std::string& path,
                          const StepRunner& runner) override {
    if (repo_name.empty()) {
      return Fail(Error("bad argument, repo name cannot be empty", ErrorKind::kInvalidArgument));
    }
    bool anyVersionToDelete = false;
    // One piece of work: a cascade cut short must not commit its first
    // steps, or a repeated deletion would no longer find what they orphaned.
    auto st = runner([&](const zv::Context& step_ctx) -> Status {
      anyVersionToDelete = false;  // the runner may run the work again
      const auto sequential = step_ctx.WithValue(base::db::kForceNoParallel, std::string("true"));
      auto versionIdsToPossiblyDelete = db::storage::leadpaths::DeleteByRepoNameAndLeadPath(
          sequential, *reposDao, *versionReposDao, *logger, repo_name, path);
      if (!versionIdsToPossiblyDelete) return Fail(versionIdsToPossiblyDelete.error());
      anyVersionToDelete = !versionIdsToPossiblyDelete->empty();
      if (!anyVersionToDelete) return Ok();

      logger->Infofc(ctx, "Deleting versions %v for path %v", versionIdsToPossiblyDelete->size(), path);
      logger->Debugfc(ctx, "Deleting versions %v for path %v", *versionIdsToPossiblyDelete, path);
      auto packageIdsToPossiblyDelete =
          versionStorage->DeleteVersionsWithoutRepos(sequential, *versionIdsToPossiblyDelete);
      if (!packageIdsToPossiblyDelete) return Fail(packageIdsToPossiblyDelete.error());

      logger->Infofc(ctx, "Deleting packages %v for path %v", packageIdsToPossiblyDelete->size(), path);
      logger->Debugfc(ctx, "Deleting packages %v for path %v", *packageIdsToPossiblyDelete, path);
      return packageStorage->DeletePackagesWithoutVersions(sequential, *packageIdsToPossiblyDelete);
    });
    if (!st) return Fail(st.error());
    return anyVersionToDelete;
  }

 private:
  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<db::daos::repos::ReposDao> reposDao;
  std::shared_ptr<db::daos::repos::VersionReposDao> versionReposDao;
  std::shared_ptr<VersionStorage> versionStorage;
  std::shared_ptr<PackageStorage> packageStorage;
};

}  // namespace

std::shared_ptr<PathService> NewPathService(const AppContainer& container,
                                            std::shared_ptr<db::daos::repos::ReposDao> repos,
                                            std::shared_ptr<db::daos::repos::VersionReposDao> version_repos,
                                            std::shared_ptr<db::storage::versions::VersionStorageService> versions,
                                            std::shared_ptr<db::storage::packages::PackageStorageService> packages) {
  return std::make_shared<pathService>(container, std::move(repos), std::move(version_repos), std::move(versions),
                                       std::move(packages));
}

}  // namespace zv::metadata::services::paths
