// PermissionsFilter: removes from lists of packages, versions, files and
// version-repository links everything that the calling user cannot read,
// judged by the access control list on the repository name, type and lead
// file path of each repository path of the entity. Administrators see
// everything. Entities that come without their paths get them from one
// full-path query per call.
//
// GenericFindWithAcl pages through a store, filtering each page, until it
// has `limit` readable entries or its fetch budget is spent.
//
// The filter holds no mutable state and is shared by every request task; the
// caller is read from each request's context (auth/request_values.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "accessclient/permissions_cache/acl.h"
#include "commons/log/logger.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/fullpaths/full_path_dao.h"
#include "metadata/model/file/file.h"
#include "metadata/model/package/package.h"
#include "metadata/model/records/compounds.h"
#include "metadata/model/records/records.h"
#include "metadata/model/version/version.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::services::filters {

using ::zv::metadata::common::context::container::AppContainer;
using FileModel = std::shared_ptr<model::file::Model>;
using PackageModel = std::shared_ptr<model::package::Model>;
using VersionModel = std::shared_ptr<model::version::Model>;
using RepoRow = std::shared_ptr<model::records::CompoundRepoVersionRepo>;

// What a filter kept, in input order, and where each kept entry stood in
// the input.
template <class T>
struct Filtered {
  std::vector<T> kept;
  bool dropped = false;  // at least one input entry is missing from `kept`
  std::vector<std::size_t> positions;
};

template <class T>
using Filterer = std::function<Result<Filtered<T>>(const zv::Context& ctx, const std::vector<T>& entries)>;

class PermissionsFilter {
 public:
  virtual ~PermissionsFilter() = default;
  // Files with at least one readable path, as copies.
  virtual Result<Filtered<FileModel>> Files(const zv::Context& ctx, const std::vector<FileModel>& files) = 0;
  virtual bool IsAdmin(const zv::Context& ctx) = 0;
  // Packages with a readable path in some version, as copies carrying the
  // versions that stay (a package given without versions stays without).
  virtual Result<Filtered<PackageModel>> Packages(const zv::Context& ctx,
                                                  const std::vector<PackageModel>& packages) = 0;
  // The readable rows themselves. A check that fails ends the call with
  // "failed resolving read permissions for repo: <cause>".
  virtual Result<Filtered<RepoRow>> Repos(const zv::Context& ctx, const std::vector<RepoRow>& rows) = 0;
  // Versions with a readable path, as copies carrying only those paths; a
  // version given without repositories gets the readable ones of the store.
  virtual Result<Filtered<VersionModel>> Versions(const zv::Context& ctx,
                                                  const std::vector<VersionModel>& versions) = 0;
};

// Over the access control list (null: every check fails, so nothing but an
// administrator's request passes) and the full-path DAO; logs as
// "permissionsFilter".
std::shared_ptr<PermissionsFilter> NewPermissionsFilter(const AppContainer& container,
                                                        std::shared_ptr<::zv::accessclient::permissions_cache::Acl> acl,
                                                        std::shared_ptr<db::daos::fullpaths::FullPathDao> dao);
std::shared_ptr<PermissionsFilter> NewPermissionsFilterWithLogger(
    std::shared_ptr<::zv::accessclient::permissions_cache::Acl> acl, std::shared_ptr<db::daos::fullpaths::FullPathDao> dao,
    std::shared_ptr<commons::log::Logger> logger);

// Filterers over raw rows for the GraphQL resolvers: each row becomes a
// model, the filter runs, and the rows whose models were kept come back.
Filterer<std::shared_ptr<model::records::MetadataPackage>> NewPackageFilterer(std::shared_ptr<PermissionsFilter> filter);
Filterer<std::shared_ptr<model::records::MetadataVersion>> NewVersionFilterer(std::shared_ptr<PermissionsFilter> filter);
Filterer<std::shared_ptr<model::records::CompoundFileTarget>> NewFileFilterer(std::shared_ptr<PermissionsFilter> filter);

template <class T>
struct FoundWithAcl {
  std::vector<T> entries;  // at most `limit` when the limit is positive
  // The fetch budget ran out with fewer than `limit` readable entries while
  // the store held more rows.
  bool exhausted = false;
  // Store rows from the starting offset up to and including the last entry
  // answered (every row looked at when no entry is answered), for cursors.
  std::int64_t consumed = 0;
};

template <class T>
using PageFinder = std::function<Result<std::vector<T>>(const zv::Context& ctx, std::int64_t page_size,
                                                        std::int64_t offset)>;

// Fetches pages of `limit` rows (the last permitted fetch asks for one more
// to learn whether the store holds more) and filters them until `limit`
// entries are readable, a page loses nothing to the filter, or
// `max_fetches` fetches ran. A limit of 0 or less fetches everything once.
template <class T>
Result<FoundWithAcl<T>> GenericFindWithAcl(const zv::Context& ctx, std::int64_t limit, std::int64_t offset,
                                           const PageFinder<T>& find, const Filterer<T>& filter,
                                           std::int64_t max_fetches) {
  FoundWithAcl<T> out;
  std::vector<std::int64_t> rows_up_to;  // per kept entry: rows consumed through it
  bool exhausted = false;
  std::int64_t last_page_size = 0;
  std::int64_t scanned = 0;
  std::int64_t current = offset < 0 ? 0 : offset;
  for (std::int64_t fetch = 0; fetch < max_fetches; ++fetch) {
    const bool last = fetch == max_fetches - 1;
    const std::int64_t page_size = last ? limit + 1 : limit;
    auto page = find(ctx, page_size, fetch == 0 ? offset : current);
    if (!page) return Fail(page.error());
    if (last && !page->empty() && static_cast<std::int64_t>(page->size()) == page_size) {
      page->pop_back();  // only shows that the store holds more
      exhausted = true;
    }
    last_page_size = static_cast<std::int64_t>(page->size());
    auto kept = filter(ctx, *page);
    if (!kept) return Fail(kept.error());
    for (std::size_t i = 0; i < kept->kept.size(); ++i) {
      out.entries.push_back(std::move(kept->kept[i]));
      const std::size_t pos = i < kept->positions.size() ? kept->positions[i] : i;
      rows_up_to.push_back(scanned + static_cast<std::int64_t>(pos) + 1);
    }
    scanned += last_page_size;
    if (limit <= 0 || !kept->dropped || static_cast<std::int64_t>(out.entries.size()) >= limit) break;
    current += limit;
  }
  if (limit > 0 && static_cast<std::int64_t>(out.entries.size()) >= limit) {
    out.entries.resize(static_cast<std::size_t>(limit));
    rows_up_to.resize(static_cast<std::size_t>(limit));
    out.exhausted = false;
  } else {
    out.exhausted = last_page_size > 0 ? exhausted : false;
  }
  out.consumed = rows_up_to.empty() ? scanned : rows_up_to.back();
  return out;
}

}  // namespace zv::metadata::services::filters
