// PackageService: the business entry point for packages. It creates and
// patches packages (a patch merged into the stored package under the write
// priority of the writing service), keeps a package's main fields (latest
// version name, respects-semver flag, the fields taken over from the latest
// version) in step with its versions, finds packages through the permission
// filter, and answers the package count from a cache.
//
// The service opens no transaction: writes run in the one the context
// carries, and the caller commits, rolls back, and repeats the whole work on
// an error ending in "retry expected". Every write first takes the package's
// row lock, so that writers of one package take turns between their read of
// the stored package and their write.
//
// Built once by the program's wiring and safe to call from any number of
// tasks at once; its only state is the count cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/common/queries/operand.h"
#include "metadata/common/queries/queries.h"
#include "metadata/db/storage/packages/package_storage.h"
#include "metadata/db/storage/versions/version_storage.h"
#include "metadata/model/package/package.h"
#include "metadata/services/filters/permissions_filter.h"
#include "metadata/services/priority/priority_applier.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::services::packages {

using ::zv::metadata::common::context::container::AppContainer;
using metadata::common::queries::Operand;
using metadata::common::queries::PackageQuery;
using PackageModel = model::package::Model;
using PackagePtr = std::shared_ptr<PackageModel>;
using Json = model::common::Json;

class PackageService {
 public:
  virtual ~PackageService() = default;

  // The number of packages, from the cache while its entry lasts; -1 and
  // the storage's error when counting fails (nothing is cached then).
  virtual Result<std::int64_t> CountPackages(const zv::Context& ctx) = 0;
  // Stores a new package: creation and modification times (UTC), download
  // statistics summed from the versions, main fields from the latest
  // version. A null model or one without name or type fails with "create
  // package failed" wrapping the joined messages (kInvalidArgument).
  virtual Status Create(const zv::Context& ctx, const PackagePtr& model) = 0;
  // Whether a package was deleted.
  virtual Result<bool> Delete(const zv::Context& ctx, const std::string& pkgid) = 0;
  // Exact: that name; otherwise names containing it, case-insensitively.
  // Only what the caller may read.
  virtual Result<std::vector<PackagePtr>> FindByName(const zv::Context& ctx, const std::string& name,
                                                     bool exact) = 0;
  // Null when there is no such package or the caller may not read it.
  virtual Result<PackagePtr> FindByPkgid(const zv::Context& ctx, const std::string& pkgid) = 0;
  // A page of the packages the caller may read, paging past dropped ones up
  // to metadata.permissionFilter.maximumCountFetches fetches; `exhausted`
  // when that budget ran out first. The query itself is left unchanged.
  virtual Result<filters::FoundWithAcl<PackagePtr>> FindByQueryWithVersionsCount(const zv::Context& ctx,
                                                                                 const PackageQuery& query) = 0;
  // queryparser::ParsePackageCriterion (queryparser/query_parser.h).
  virtual Status QueryParser(const std::string& op, const std::string& key, const Operand& value,
                             PackageQuery& query) = 0;
  // The write half of an update: `to_store` (the merged package) with its
  // times and main fields set, written under the guard of the latest
  // version name it holds on entry. `row_id` is the stored package's row.
  virtual Status Update(const zv::Context& ctx, const std::string& pkgid, const PackagePtr& to_store,
                        const PackageModel& request, std::int64_t row_id) = 0;
  // Creates the package, or merges `request` (with `patch`, the body as
  // JSON, naming the fields it sets) into the stored one. A create needs
  // the body's pkgid to be `pkgid`; an update may change it. True when
  // created.
  virtual Result<bool> Upsert(const zv::Context& ctx, const std::string& pkgid, const PackageModel& request,
                              const Json& patch) = 0;
};

// Logs as "package_service"; reads the count cache's expiry and the fetch
// budget from the container's configuration.
std::shared_ptr<PackageService> NewPackageService(
    const AppContainer& container, std::shared_ptr<db::storage::packages::PackageStorageService> packages,
    std::shared_ptr<db::storage::versions::VersionStorageService> versions,
    std::shared_ptr<services::priority::ServicesPriorityApplier> applier,
    std::shared_ptr<filters::PermissionsFilter> filter);

}  // namespace zv::metadata::services::packages
