// PackagesDao: the data access object of md_packages, one row per package,
// and the package search of the query API. Also the row reader and the
// join-only clause the package-side sub-table DAOs share.
//
// Built once from the application container; it keeps only read-only
// statements after construction and is safe to call from any number of
// tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/list_filter.h"
#include "metadata/db/daos/query.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/records/records.h"
#include "metadata/util/jobs/epoch.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos::packages {

using common::context::container::AppContainer;
using model::records::MetadataPackage;

// A package search of the query API; an absent field adds nothing.
struct PackageSearchFilter {
  std::optional<std::string> NamePattern{};
  std::optional<std::vector<std::string>> PackageTypeIn{};  // compared lower-cased
  std::optional<util::jobs::Time> CreatedMin{};
  std::optional<util::jobs::Time> CreatedMax{};
  std::optional<util::jobs::Time> ModifiedMin{};
  std::optional<util::jobs::Time> ModifiedMax{};
  std::optional<std::string> LatestVersionPattern{};
  // Counted over complete versions (base_model_complete = 1) only.
  std::optional<std::int32_t> VersionCountMin{};
  // Also asks for at least one complete version.
  std::optional<std::int32_t> VersionCountMax{};
  std::optional<ListFilter> Tags{};
  // Name pattern -> value pattern, both matched within one property row.
  std::optional<std::map<std::string, std::string>> Properties{};
  std::optional<ListFilter> Licenses{};
  std::string OrderByField{};      // empty: no order; else one of the package's own columns
  std::string OrderByDirection{};  // "ASC" or "DESC"
  std::int64_t Limit = 0;          // 0 or less: no limit
  std::int64_t Offset = 0;         // 0 or less: none
};

class PackagesDao : public Linker {
 public:
  // AppendClause (from Linker): the package table's own where and sort
  // entries; base_model_complete booleans become 1 or 0.

  // -1 on error.
  virtual Result<std::int64_t> CountPackages(const zv::Context& ctx) = 0;
  // One insert per row; stops at the first failure.
  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataPackage>& rows) = 0;
  // True when at least as many rows were deleted as ids were given.
  virtual WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) = 0;
  // The search; an order column or direction outside the allowed ones is an
  // InvalidClauseError and nothing runs.
  virtual Result<std::vector<MetadataPackage>> FindByFilter(const zv::Context& ctx,
                                                            const PackageSearchFilter& filter) = 0;
  // No ids: an empty map and no statement.
  virtual Result<std::map<std::int64_t, MetadataPackage>> FindById(const zv::Context& ctx,
                                                                   const std::vector<std::int64_t>& ids) = 0;
  // Exact: name equal; otherwise lowercase_name contains the lower-cased
  // name, "%" and "_" keeping their LIKE meaning.
  virtual Result<std::vector<MetadataPackage>> FindByName(const zv::Context& ctx, const std::string& name,
                                                          bool exact) = 0;
  // Runs a composite query; its table and projection are set here.
  virtual Result<std::vector<MetadataPackage>> FindByQuery(const zv::Context& ctx, DbQuery& query) = 0;
  // The latest version name (empty when absent) and respects_semver; an
  // unknown pkgid gives "" and false.
  virtual Result<std::pair<std::string, bool>> LatestVersionNameByPkgid(const zv::Context& ctx,
                                                                        const std::string& pkgid) = 0;
  // Locks the package's row until the context's transaction ends, so that
  // writers placing versions of one package take turns (SELECT ... FOR
  // UPDATE; UPDLOCK on SQL Server). Nothing on SQLite, whose write
  // transactions already exclude each other. A missing row is no error.
  virtual Status LockById(const zv::Context& ctx, std::int64_t id) = 0;
  virtual Result<std::map<std::string, MetadataPackage>> MetadataPackageByPkgid(
      const zv::Context& ctx, const std::vector<std::string>& pkgids) = 0;
  virtual Result<std::map<std::int64_t, std::string>> PkgidById(const zv::Context& ctx,
                                                                const std::vector<std::int64_t>& ids) = 0;
  // Keeps created and the greater of the stored and given modified.
  virtual WriteOutcome Update(const zv::Context& ctx, std::int64_t id, const MetadataPackage& row) = 0;
  // Writes the row only while latest_version_name still holds `expected`
  // (IS NULL for ""); false with no error when another writer changed it.
  virtual WriteOutcome UpdateByLatestVersionName(const zv::Context& ctx, std::int64_t id,
                                                 const std::string& expected, const MetadataPackage& row) = 0;
};

std::unique_ptr<PackagesDao> NewPackageDao(const AppContainer& container);

// The clause that only joins `table` to md_packages by its package_id.
std::pair<AppendClause, std::vector<std::string>> AppendPackageClauseOnlyJoin(const std::string& table);

// Reads sub-table rows: each into a fresh row from `new_row`, fixed up, then
// handed to `collect` with its package id. The first scan or collect failure
// ends the read and is returned.
Status AppendRows(const zv::Context& ctx, commons::log::Logger& logger, Rows&& rows,
                  const std::function<Status(std::int64_t, std::unique_ptr<model::records::PackageSubTable>)>& collect,
                  const std::function<std::unique_ptr<model::records::PackageSubTable>()>& new_row);

}  // namespace zv::metadata::db::daos::packages
