// Private to the package storage: the service object, whose operations are
// split over writes.cpp and reads.cpp.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/db/storage/common/components.h"
#include "metadata/db/storage/packages/package_storage.h"

namespace zv::metadata::db::storage::packages::internal {

// The error of a component the storage cannot read or join.
inline Error NoSuchComponent(PackageComponent c) {
  return Error("component with id " + std::to_string(static_cast<int>(c)) + " doesn't exist");
}

// What the component reads delivered, by package id.
struct Components {
  std::map<std::int64_t, std::vector<model::records::MetadataPackageQualifier>> qualifiers;
  std::map<std::int64_t, std::vector<model::records::MetadataPackageUserProperty>> user_properties;
  std::map<std::int64_t, std::vector<model::records::MetadataPackageTag>> tags;
  std::map<std::int64_t, model::records::MetadataPackageStats> stats;
  std::map<std::int64_t, model::records::MetadataPackageVulnsSummary> vulns;
  std::map<std::int64_t, model::records::MetadataPackageDescription> descriptions;
  std::map<std::int64_t, std::vector<std::shared_ptr<license::Model>>> licenses;
  std::map<std::int64_t, std::vector<std::shared_ptr<source::Model>>> sources;
  std::map<std::int64_t, versions::VersionModels> versions;
};

class PackageStorageServiceImpl final : public PackageStorageService {
 public:
  PackageStorageServiceImpl(const AppContainer& container, PackageStorageDeps deps);

  // Writes (writes.cpp).
  daos::WriteOutcome Create(const zv::Context& ctx, PackageModel& model) override;
  daos::WriteOutcome Delete(const zv::Context& ctx, const std::string& pkgid) override;
  Status DeletePackagesWithoutVersions(const zv::Context& ctx, const std::vector<std::string>& pkgids) override;
  daos::WriteOutcome Update(const zv::Context& ctx, const std::string& pkgid, PackageModel& model,
                            const std::string& expected) override;
  daos::WriteOutcome UpdateMainFields(const zv::Context& ctx, PackageModel& model,
                                      const std::string& expected) override;

  // Reads (reads.cpp).
  Result<std::int64_t> CountPackages(const zv::Context& ctx) override;
  Result<PackageModels> FindByName(const zv::Context& ctx, const std::string& name,
                                   const std::vector<PackageComponent>& components, bool exact) override;
  Result<std::shared_ptr<PackageModel>> FindByPkgId(const zv::Context& ctx, const std::string& pkgid,
                                                    const std::vector<PackageComponent>& components) override;
  Result<PackageWithId> FindByPkgIdWithSpecificVersions(const zv::Context& ctx, const std::string& pkgid,
                                                        const std::vector<std::string>& names) override;
  Result<PackageModels> FindByQuery(const zv::Context& ctx, const PackageQuery& query) override;
  Result<PackageModels> FindByQueryWithVersionsCount(const zv::Context& ctx, const PackageQuery& query) override;
  Result<std::vector<model::records::MetadataPackage>> FindMetadataByQuery(const zv::Context& ctx,
                                                                   const PackageQuery& query) override;
  Result<LatestVersion> LatestVersionNameByPkgid(const zv::Context& ctx, const std::string& pkgid) override;
  Status LockByPkgid(const zv::Context& ctx, const std::string& pkgid) override;

  // The one package row of the pkgid; none when there is no such package.
  Result<std::optional<model::records::MetadataPackage>> findMetadataByPkgid(const zv::Context& ctx,
                                                                     const std::string& pkgid);
  // Models of the rows, in their order, with the components read.
  Result<PackageModels> findByPackages(const zv::Context& ctx, const std::vector<model::records::MetadataPackage>& rows,
                                       const std::vector<PackageComponent>& components);

 private:
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<base::db::DatabaseBearer> database_;
  PackageStorageDeps d_;
  std::map<PackageComponent, daos::Linker*> daos_map_;  // fixed after construction
  common::ComponentTable<PackageComponent, Components> reads_;  // the entries that read by package ids
};

}  // namespace zv::metadata::db::storage::packages::internal
