// The package storage object and its component table.
#include "metadata/db/storage/packages/internal.h"
#include "metadata/db/storage/common/components.h"

namespace zv::metadata::db::storage::packages {
namespace internal {

PackageStorageServiceImpl::PackageStorageServiceImpl(const AppContainer& container, PackageStorageDeps deps)
    : logger_(container.Logger()->GetLogger("package_storage")), database_(container.Database()), d_(std::move(deps)) {
  daos_map_[PackageComponent::kQualifiers] = d_.qualifiers.get();
  daos_map_[PackageComponent::kUserProperties] = d_.user_properties.get();
  daos_map_[PackageComponent::kLicenses] = d_.licenses.get();
  daos_map_[PackageComponent::kTags] = d_.tags.get();
  daos_map_[PackageComponent::kStats] = d_.stats.get();
  daos_map_[PackageComponent::kVulnsSummary] = d_.vulns_summary.get();
  daos_map_[PackageComponent::kSources] = d_.sources.get();
  daos_map_[PackageComponent::kDescription] = d_.descriptions.get();
  daos_map_[PackageComponent::kVersions] = d_.versions.get();
  daos_map_[PackageComponent::kVersionRepos] = d_.version_repos.get();
  daos_map_[PackageComponent::kVersionFiles] = d_.version_files.get();
  daos_map_[PackageComponent::kPackage] = d_.packages.get();
  subs_ = common::SubsOf<daos::PackageSub>(daos_map_);
}

}  // namespace internal

std::shared_ptr<PackageStorageService> NewPackageStorageService(const AppContainer& container,
                                                                PackageStorageDeps deps) {
  return std::make_shared<internal::PackageStorageServiceImpl>(container, std::move(deps));
}

}  // namespace zv::metadata::db::storage::packages
