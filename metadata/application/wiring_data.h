// The data side of the wiring: the row id generator, every DAO and storage
// service (one instance each, shared by all consumers), the permissions
// filter, the package, version, file, statistics and path services, and their
// REST handlers, and what the GraphQL API reads through.
#pragma once

#include <memory>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/files/files_dao.h"
#include "metadata/graphql/dataloaders.h"
#include "metadata/rest/handlers/file_handler.h"
#include "metadata/rest/handlers/package_handler.h"
#include "metadata/rest/handlers/search/search_handler.h"
#include "metadata/rest/handlers/version_handler.h"
#include "metadata/services/accessclient/client.h"
#include "metadata/services/filters/permissions_filter.h"
#include "metadata/services/server/server_bearer.h"

namespace zv::metadata::application {

struct DataHandlers {
  std::shared_ptr<rest::handlers::PackageHandler> packageHandler;
  std::shared_ptr<rest::handlers::VersionHandler> versionHandler;
  std::shared_ptr<rest::handlers::FileHandler> fileHandler;
  std::shared_ptr<rest::handlers::SearchHandler> searchHandler;
  std::shared_ptr<rest::handlers::StatsHandler> statsHandler;
  std::shared_ptr<rest::handlers::PathHandler> pathHandler;
  // The same DAO and filter instances for the GraphQL resolver and loaders.
  std::shared_ptr<db::daos::files::FilesDao> filesDao;
  std::shared_ptr<services::filters::PermissionsFilter> permissionsFilter;
  graphql::LoaderDaos loaderDaos;
};

DataHandlers wireDataHandlers(const common::context::container::AppContainer& container,
                              const services::server::ServerBearer& server_bearer,
                              const std::shared_ptr<services::accessclient::Client>& access_client);

}  // namespace zv::metadata::application
