// The links between versions and their files (md_files_versions, one row per
// version and file): FilesVersionsDao, the plain DAO of the link table, and
// VersionFilesLinker, which adds missing links, applies the patch of a
// version's file list and joins a version query to its versions' files.
//
// Both are built once at start; read-only afterwards and safe to call from
// any number of tasks at once.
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

namespace zv::metadata::db::daos::relations {

using common::context::container::AppContainer;
using model::records::CompoundFileVersionFileTarget;
using model::records::MetadataFileVersion;

class FilesVersionsDao {
 public:
  virtual ~FilesVersionsDao() = default;
  // One insert per row; stops at the first failure.
  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataFileVersion>& rows) = 0;
  // The links whose `column` (id, file_id or version_id; any other is
  // refused) is one of `ids`; true when at least as many went as ids given.
  virtual WriteOutcome Delete(const zv::Context& ctx, const std::string& column,
                              const std::vector<std::int64_t>& ids) = 0;
  // The links by their file_id or version_id (any other column is refused),
  // filed under that column's value.
  virtual Result<std::map<std::int64_t, std::vector<MetadataFileVersion>>> FindByEntityIds(
      const zv::Context& ctx, const std::string& column, const std::vector<std::int64_t>& ids) = 0;
  // Version id -> its links with their files' and targets' columns; a file
  // without a target has absent target fields.
  virtual Result<std::map<std::int64_t, std::vector<CompoundFileVersionFileTarget>>> FindCompoundByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) = 0;
};

class VersionFilesLinker : public Linker, public Patcher {
 public:
  // AppendClause (from Linker): md_versions to md_files_versions to md_files,
  // whatever the values; no columns.

  // Inserts the wanted links whose (version, file) pair is not stored.
  virtual WriteOutcome CreateIfNotFound(const zv::Context& ctx, const std::vector<MetadataFileVersion>& wanted) = 0;
  // DeleteAll (from Patcher): by link id.
  virtual WriteOutcome DeleteByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) = 0;
  virtual Result<std::map<std::int64_t, std::vector<MetadataFileVersion>>> FindByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) = 0;
  virtual Result<std::map<std::int64_t, std::vector<CompoundFileVersionFileTarget>>> FindCompoundByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) = 0;
  // InsertAll (from Patcher): every converted row must be a link row, else
  // nothing is written. UpdateAll (from Patcher): links have nothing to
  // update; false.
};

std::unique_ptr<FilesVersionsDao> NewFilesVersionsDao(const AppContainer& container);
std::unique_ptr<VersionFilesLinker> NewVersionFilesLinker(const AppContainer& container,
                                                         std::shared_ptr<FilesVersionsDao> dao);

}  // namespace zv::metadata::db::daos::relations
