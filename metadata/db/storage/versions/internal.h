// Private to the version storage: the service object, whose operations are
// split over ordinals.cpp, writes.cpp and reads.cpp.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/db/storage/common/components.h"
#include "metadata/db/storage/versions/version_storage.h"

namespace zv::metadata::db::storage::versions::internal {

using metadata::common::queries::QuerySort;
using metadata::common::queries::VersionQueryPart;

// What the component reads delivered, by version id.
struct Components {
  std::map<std::int64_t, std::vector<model::records::MetadataVersionQualifier>> qualifiers;
  std::map<std::int64_t, std::vector<model::records::MetadataVersionUserProperty>> user_properties;
  std::map<std::int64_t, std::vector<model::records::MetadataVersionTag>> tags;
  std::map<std::int64_t, model::records::MetadataVersionStats> stats;
  std::map<std::int64_t, std::vector<std::shared_ptr<license::Model>>> licenses;
  std::map<std::int64_t, std::vector<std::shared_ptr<model::file::Model>>> files;
  std::map<std::int64_t, std::vector<std::shared_ptr<repo::Model>>> repos;
  std::map<std::int64_t, std::vector<std::shared_ptr<contributor::Model>>> contributors;
  std::map<std::int64_t, model::records::MetadataVersionVulnsSummary> vulns;
};

// The component reads of a selection: models by version id, and the rows
// in their order.
struct QueryResult {
  std::map<std::int64_t, std::shared_ptr<VersionModel>> versions;
  std::vector<model::records::MetadataVersion> original;
};

class VersionStorageServiceImpl final : public VersionStorageService {
 public:
  VersionStorageServiceImpl(const common::AppContainer& container, VersionStorageDeps deps);

  // Ordinals (ordinals.cpp).
  Result<std::int64_t> CalcOrdinal(const zv::Context& ctx, const MetadataPackage& package,
                                   const std::string& name) override;
  Status ForwardOrdinalAfter(const zv::Context& ctx, std::int64_t package_id, std::int64_t ordinal) override;

  // Writes (writes.cpp).
  daos::WriteOutcome Create(const zv::Context& ctx, VersionModel& model) override;
  daos::WriteOutcome CreateWithPackage(const zv::Context& ctx, VersionModel& model,
                                       const MetadataPackage* package) override;
  daos::WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& package_ids) override;
  daos::WriteOutcome DeleteByName(const zv::Context& ctx, const std::string& pkgid, const std::string& name) override;
  Result<std::vector<std::string>> DeleteVersionsWithoutRepos(const zv::Context& ctx,
                                                              const std::vector<std::int64_t>& ids) override;
  daos::WriteOutcome Update(const zv::Context& ctx, VersionModel& model) override;

  // Reads (reads.cpp).
  Result<VersionModels> FindByName(const zv::Context& ctx, const std::string& name,
                                   const std::vector<VersionComponent>& components, bool exact) override;
  Result<VersionModels> FindByNamesAndPackageId(const zv::Context& ctx, std::int64_t package_id,
                                                const std::vector<std::string>& names) override;
  Result<std::map<std::int64_t, VersionModels>> FindByPackageIds(const zv::Context& ctx,
                                                                 const std::vector<std::int64_t>& ids) override;
  Result<VersionModels> FindByQuery(const zv::Context& ctx, const VersionQuery& query) override;
  Result<std::shared_ptr<VersionModel>> FindLatest(const zv::Context& ctx, const std::string& pkgid) override;
  Result<std::shared_ptr<VersionModel>> FindMaxModifiedMainFields(const zv::Context& ctx,
                                                                  std::int64_t package_id) override;
  Result<std::shared_ptr<VersionModel>> FindMaxModifiedMainFieldsByPkgId(const zv::Context& ctx,
                                                                         const std::string& pkgid) override;
  Result<bool> VersionExist(const zv::Context& ctx, const std::string& pkgid, const std::string& name) override;
  void PkgidByIdAsync(const zv::Context& ctx, std::shared_ptr<daos::ResultChannel<PackageIdResult>> results,
                      const std::vector<std::int64_t>& package_ids) override;

  // Internal steps used across the files.
  Result<std::vector<model::records::MetadataVersion>> findMetadataVersionByQuery(const zv::Context& ctx,
                                                                          const VersionQuery& query);
  Result<std::optional<model::records::MetadataVersion>> findMetadataByPkgidAndName(const zv::Context& ctx,
                                                                            const std::string& pkgid,
                                                                            const std::string& name);
  Result<std::map<std::int64_t, std::shared_ptr<VersionModel>>> findVersionsWithPathsByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& ids);
  Result<QueryResult> findByVersions(const zv::Context& ctx, const std::vector<model::records::MetadataVersion>& rows,
                                     const std::vector<VersionComponent>& components);

 private:
  Result<std::int64_t> calcSemverOrdinalWithFallback(const zv::Context& ctx, const MetadataPackage& package,
                                                     const std::string& name);
  Result<std::int64_t> calcOrdinalForSemverWithPreOrBuild(const zv::Context& ctx, const MetadataPackage& package,
                                                          std::int64_t base, const std::string& name,
                                                          const util::semver::Version& version);
  daos::WriteOutcome deleteVersionInternal(const zv::Context& ctx, std::int64_t id);

  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<base::db::DatabaseBearer> database_;
  VersionStorageDeps d_;
  std::map<VersionComponent, daos::Linker*> daos_map_;  // fixed after construction
  common::ComponentTable<VersionComponent, Components> reads_;  // the entries that read by version ids
};

// The full projection, in reading order.
const std::vector<VersionComponent>& FullProjection();

}  // namespace zv::metadata::db::storage::versions::internal
