#include "metadata/db/storage/versions/subentities.h"

namespace zv::metadata::db::storage::versions {

std::shared_ptr<RepoStorageService> NewRepoStorageService(const AppContainer& container,
                                                          std::shared_ptr<common::IdGenerator> ids,
                                                          std::shared_ptr<daos::repos::ReposDao> repos,
                                                          std::shared_ptr<daos::repos::VersionReposDao> links) {
  return std::make_shared<subentities::internal::SubEntityStorageImpl<internal::RepoTraits>>(
      container, std::move(ids), std::move(repos), std::move(links));
}

}  // namespace zv::metadata::db::storage::versions
