// The constructors of the package, version, file, path and statistics
// handlers over the services they call.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/rest/handlers/file_handler.h"
#include "metadata/rest/handlers/package_handler.h"
#include "metadata/rest/handlers/version_handler.h"
#include "metadata/services/files/file_service.h"
#include "metadata/services/packages/package_service.h"
#include "metadata/services/paths/path_service.h"
#include "metadata/services/stats/stats_service.h"
#include "metadata/services/versions/version_service.h"

namespace zv::metadata::rest::handlers {

using ::zv::metadata::common::context::container::AppContainer;

std::shared_ptr<PackageHandler> NewPackageHandler(const AppContainer& container,
                                                  std::shared_ptr<services::packages::PackageService> service);
std::shared_ptr<VersionHandler> NewVersionHandler(const AppContainer& container,
                                                  std::shared_ptr<services::versions::VersionService> service);
std::shared_ptr<FileHandler> NewFileHandler(const AppContainer& container,
                                            std::shared_ptr<services::files::FileService> service);
std::shared_ptr<PathHandler> NewPathHandler(const AppContainer& container,
                                            std::shared_ptr<services::paths::PathService> service);
std::shared_ptr<StatsHandler> NewStatsHandler(const AppContainer& container,
                                              std::shared_ptr<services::stats::StatsService> service);

}  // namespace zv::metadata::rest::handlers
