// Rules the package and version services share: argument checks, times,
// download statistics, the refill of a package's main fields when it gives
// up semantic versioning, and the permission-filtered paged search.
//
// Stateless functions over models the calling request owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metadata/model/config.h"
#include "metadata/model/package/package.h"
#include "metadata/services/filters/permissions_filter.h"
#include "platform/core/result.h"

namespace zv::metadata::services::packages {

using DateTime = model::common::DateTime;

// The failed checks' messages joined with "," (none: success), wrapped as
// "<context>: <messages>" when `context` is not empty; kInvalidArgument.
Status JoinedChecks(const std::vector<std::string>& failed, const std::string& context);

// metadata.permissionFilter.maximumCountFetches, 20 when not above 0.
std::int64_t MaxFetches(const model::Config& config);

// The current time in UTC.
DateTime NowUtc();
// True when `a` is strictly before `b`.
bool Before(const DateTime& a, const DateTime& b);

// The package's stats plus the downloads of its versions (their
// repositories' and their stats'); unchanged (maybe null) when that sum is 0.
std::shared_ptr<model::package::stat::Model> calcPackageStats(const model::package::Model& package);
// The version's stats plus the downloads of its repositories; unchanged
// (maybe null) when that sum is 0.
std::shared_ptr<model::version::stat::Model> calcVersionStats(const model::version::Model& version);
// Every version created `now`, and modified `now` unless it says when.
void setVersionsCreatedModified(model::package::Model& package, const DateTime& now);
// The package's Modified moved up to its latest version's.
void setPackageModified(model::package::Model& package);

// Reads the most recently modified stored version of the package; null
// when there is none.
using MaxModifiedFinder = std::function<Result<std::shared_ptr<model::version::Model>>()>;

// When the package has just given up semantic versioning (`was_semver` and
// now not), takes over the main fields and the name of the most recently
// modified stored version, unless a version of the package bears that name.
// A read failure is returned wrapped as `fail_text` (a message, not a format)
// + ": " + the cause.
Status populateFieldsConsideringDbVersionsIfNeeded(model::package::Model& package,
                                                   const model::package::Model& source, bool was_semver,
                                                   const MaxModifiedFinder& find, const std::string& fail_text);

// A page of up to query.Limit readable entries from `search`, which gets
// the copy of the query with the page size and offset of each fetch.
template <class T, class Query>
Result<filters::FoundWithAcl<T>> FindWithAcl(const zv::Context& ctx, const Query& query,
                                             const std::function<Result<std::vector<T>>(const zv::Context&,
                                                                                        const Query&)>& search,
                                             const filters::Filterer<T>& filter, std::int64_t max_fetches) {
  auto copy = query.Clone();
  filters::PageFinder<T> finder = [&copy, &search](const zv::Context& c, std::int64_t page_size,
                                                   std::int64_t offset) -> Result<std::vector<T>> {
    copy.Limit = page_size;
    auto page = copy.Clone();
    if (offset > 0) page.Offset = offset;
    return search(c, page);
  };
  return filters::GenericFindWithAcl<T>(ctx, query.Limit, query.Offset, finder, filter, max_fetches);
}

}  // namespace zv::metadata::services::packages
