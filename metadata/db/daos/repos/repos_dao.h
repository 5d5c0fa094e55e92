// The repositories of the metadata store (md_repos) and the places of
// versions in them (md_ver_repos: one link per version and repository, with
// the version's lead file path there and its hash).
//
// Both DAOs are built once from the application container; read-only
// afterwards and safe to call from any number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/records/compounds.h"
#include "metadata/model/records/records.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos::repos {

using common::context::container::AppContainer;
using model::records::CompoundRepoVersionRepo;
using model::records::MetadataRepo;
using model::records::MetadataVersionRepo;

class ReposDao {
 public:
  virtual ~ReposDao() = default;
  // The clause joining md_repos to `table` by its repo_id, with conditions
  // on the repository's columns; null criteria give an empty clause.
  virtual std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const std::string& table,
                                                                              const FieldCriteria* criteria) = 0;
  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataRepo>& rows) = 0;
  // Repositories are never deleted: always false, nothing runs.
  virtual WriteOutcome Delete(const zv::Context& ctx, const std::string& name) = 0;
  virtual Result<std::map<std::int64_t, MetadataRepo>> FindByIds(const zv::Context& ctx,
                                                                const std::vector<std::int64_t>& ids) = 0;
  virtual Result<std::map<std::string, MetadataRepo>> FindByName(const zv::Context& ctx,
                                                                 const std::vector<std::string>& names) = 0;
};

class VersionReposDao : public Linker, public Patcher {
 public:
  // AppendClause (from Linker): md_ver_repos joined to md_versions, whatever the values.

  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataVersionRepo>& rows) = 0;
  // DeleteAll (from Patcher): by link id.

  // Deletes the repository's links whose lead path is `lead_path` or lies
  // below it ("%", "_" and "^" in the path match only themselves), in
  // batches of 200, and returns the ids of the versions that lost a link,
  // in the order of their first link. The empty path takes every link.
  virtual Result<std::vector<std::int64_t>> DeleteByRepoIdAndLeadPath(const zv::Context& ctx, std::int64_t repo_id,
                                                                      const std::string& lead_path) = 0;
  virtual WriteOutcome DeleteByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) = 0;
  // The links, of any repository, whose lead path is exactly one of `paths`.
  virtual Result<std::vector<MetadataVersionRepo>> FindByLeadPaths(const zv::Context& ctx,
                                                                   const std::vector<std::string>& paths) = 0;
  virtual Result<std::map<std::int64_t, std::vector<MetadataVersionRepo>>> FindByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) = 0;
  // The links with their repositories' name, url and type.
  virtual Result<std::map<std::int64_t, std::vector<CompoundRepoVersionRepo>>> FindCompoundByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) = 0;
  // InsertAll (from Patcher): every converted row must be a link row, else
  // nothing is written. UpdateAll (from Patcher): lead path and hash by id.
};

std::unique_ptr<ReposDao> NewReposDao(const AppContainer& container);
std::unique_ptr<VersionReposDao> NewVersionReposDao(const AppContainer& container);

}  // namespace zv::metadata::db::daos::repos
