// VersionsDao: the data access object of md_versions, one row per version
// of a package, and the version search filter of the query API. Also the
// row reader and the join-only clause the version-side sub-table DAOs share.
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
#include "platform/containers/flat_map.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos::versions {

using common::context::container::AppContainer;
using model::records::MetadataVersion;

// Versions by id, in id order.
using VersionsById = platform::containers::FlatMap<std::int64_t, MetadataVersion>;

// One count column of the version's vulnerability summary.
enum class VulnLevel : int { kHigh = 0, kMedium = 1, kLow = 2, kInfo = 3, kUnknown = 4, kSkipped = 5 };

// The level's count must be at least MinCount.
struct VulnsFilter {
  VulnLevel Level = VulnLevel::kHigh;
  std::int32_t MinCount = 0;
};

// A version search of the query API; an absent field adds nothing.
struct VersionSearchFilter {
  std::optional<std::string> NamePattern{};
  std::optional<util::jobs::Time> CreatedMin{};
  std::optional<util::jobs::Time> CreatedMax{};
  std::optional<std::int64_t> SizeMin{};
  std::optional<std::int64_t> SizeMax{};
  std::optional<ListFilter> Licenses{};
  std::optional<ListFilter> Tags{};
  // Present but empty still asks for a summary row.
  std::optional<std::vector<VulnsFilter>> Vulnerabilities{};
  std::string OrderByField{};  // empty: no order; else name, created or version_size
  std::string OrderByDirection{};  // "ASC" or "DESC"
  std::int64_t Limit = 0;   // 0 or less: no limit
  std::int64_t Offset = 0;  // 0 or less: none
  // Name pattern -> value pattern, both matched within one property row.
  std::optional<std::map<std::string, std::string>> Properties{};
  // FindByPackagesIds and FindByFileIds: Limit and Offset page each
  // package's (or file's) own list, in the filter's order, rather than the
  // whole batch.
  bool PageEachOwner = false;
};

// Which versions CountVersions counts: 0 or 1 those whose
// base_model_complete is that value, anything else (2) all.
using BaseModelComplete = int;

class VersionsDao : public Linker {
 public:
  // AppendClause (from Linker): the version table's own where and sort
  // entries; base_model_complete booleans become 1 or 0.

  // Package id -> number of versions; packages without any have no key.
  virtual Result<std::map<std::int64_t, std::int64_t>> CountVersions(const zv::Context& ctx,
                                                                     BaseModelComplete selector,
                                                                     const std::vector<std::int64_t>& package_ids) = 0;
  // One insert per row; stops at the first failure.
  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataVersion>& rows) = 0;
  // True when at least as many rows were deleted as ids were given.
  virtual WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) = 0;
  // File id -> its versions (a shared version is listed under each file);
  // with PageEachOwner the filter's paging applies to each file's list.
  virtual Result<std::map<std::int64_t, std::vector<MetadataVersion>>> FindByFileIds(
      const zv::Context& ctx, const VersionSearchFilter* filter, const std::vector<std::int64_t>& file_ids) = 0;
  // The search; an order column or direction outside the allowed ones, or a
  // vulnerability level outside 0-5, is an InvalidClauseError and nothing runs.
  virtual Result<std::vector<MetadataVersion>> FindByFilter(const zv::Context& ctx,
                                                            const VersionSearchFilter& filter) = 0;
  // Id -> version for the stored ones of `ids`, repeats dropped.
  virtual Result<VersionsById> FindById(const zv::Context& ctx, const std::vector<std::int64_t>& ids) = 0;
  // Exact: name equal; otherwise lowercase_name contains the lower-cased
  // name, "%" and "_" keeping their LIKE meaning.
  virtual Result<std::vector<MetadataVersion>> FindByName(const zv::Context& ctx, const std::string& name,
                                                          bool exact) = 0;
  // Unbatched: callers send at most 200 names.
  virtual Result<std::vector<MetadataVersion>> FindByNamesAndPackageId(const zv::Context& ctx,
                                                                       std::int64_t package_id,
                                                                       const std::vector<std::string>& names) = 0;
  // With a filter, its order and paging apply to each batch of 200 packages
  // (to each package's list with PageEachOwner).
  virtual Result<std::vector<MetadataVersion>> FindByPackagesIds(const zv::Context& ctx,
                                                                 const VersionSearchFilter* filter,
                                                                 const std::vector<std::int64_t>& package_ids) = 0;
  // Runs a composite query; its table and projection are set here.
  virtual Result<std::vector<MetadataVersion>> FindByQuery(const zv::Context& ctx, DbQuery& query) = 0;
  virtual Result<std::optional<MetadataVersion>> FindLatest(const zv::Context& ctx, std::int64_t package_id) = 0;
  virtual Result<std::optional<MetadataVersion>> FindMaxModified(const zv::Context& ctx,
                                                                 std::int64_t package_id) = 0;
  // Every version of the package with first <= ordinal < bound moves by step.
  virtual Status ForwardOrdinalAfter(const zv::Context& ctx, std::int64_t package_id, std::int64_t first,
                                     std::int64_t bound, std::int64_t step) = 0;
  // Keeps created and the earlier of the stored and given modified.
  virtual WriteOutcome Update(const zv::Context& ctx, std::int64_t id, const MetadataVersion& row) = 0;
};

std::unique_ptr<VersionsDao> NewVersionDao(const AppContainer& container);

// The clause that only joins `table` to md_versions by its version_id.
std::pair<AppendClause, std::vector<std::string>> AppendVersionClauseOnlyJoin(const std::string& table);

// Reads sub-table rows: each into a fresh row from `new_row`, fixed up, then
// handed to `collect` with its version id. The first scan or collect failure
// ends the read and is returned.
Status AppendRows(const zv::Context& ctx, commons::log::Logger& logger, Rows&& rows,
                  const std::function<Status(std::int64_t, std::unique_ptr<model::records::VersionSubTable>)>& collect,
                  const std::function<std::unique_ptr<model::records::VersionSubTable>()>& new_row);

}  // namespace zv::metadata::db::daos::versions
