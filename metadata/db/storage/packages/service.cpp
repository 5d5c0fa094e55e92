// The package storage object and its component table.
#include "metadata/db/storage/packages/internal.h"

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
  namespace pdaos = daos::packages;
  reads_.Read(PackageComponent::kQualifiers, d_.qualifiers.get(), &pdaos::PackageQualifiersResult::Rows,
              &Components::qualifiers);
  reads_.Read(PackageComponent::kUserProperties, d_.user_properties.get(),
              &pdaos::PackageUserPropertiesResult::Rows, &Components::user_properties);
  reads_.Read(PackageComponent::kLicenses, d_.licenses.get(), &PackageLicensesResult::Models, &Components::licenses);
  reads_.Read(PackageComponent::kTags, d_.tags.get(), &pdaos::PackageTagsResult::Rows, &Components::tags);
  reads_.Read(PackageComponent::kStats, d_.stats.get(), &pdaos::PackageStatsResult::Stats, &Components::stats);
  reads_.Read(PackageComponent::kVulnsSummary, d_.vulns_summary.get(), &pdaos::PackageVulnsSummaryResult::Stats,
              &Components::vulns);
  reads_.Read(PackageComponent::kSources, d_.sources.get(), &PackageSourcesResult::Models, &Components::sources);
  reads_.Read(PackageComponent::kDescription, d_.descriptions.get(), &pdaos::PackageDescriptionsResult::Stats,
              &Components::descriptions);
  reads_.Read(PackageComponent::kVersions, d_.versions.get(), &packageversions::PackageVersionsResult::Versions,
              &Components::versions);
  // They join for criteria and sort only: asked as projections, they fail.
  for (auto c : {PackageComponent::kVersionRepos, PackageComponent::kVersionFiles}) {
    reads_.Refuse(c, NoSuchComponent(c));
  }
}

}  // namespace internal

std::shared_ptr<PackageStorageService> NewPackageStorageService(const AppContainer& container,
                                                                PackageStorageDeps deps) {
  return std::make_shared<internal::PackageStorageServiceImpl>(container, std::move(deps));
}

}  // namespace zv::metadata::db::storage::packages
