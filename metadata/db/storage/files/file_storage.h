// FileStorageService: the files of the metadata store, one row of md_files
// per (name, SHA-256) however many versions hold it, each with its
// qualifiers and at most one build target, targets shared between files.
// It finds or creates files and targets (a concurrent writer's row wins and
// is read back) and reads files back as models with their qualifiers and
// targets, by rows, by query or by hash.
//
// Built once by the program's wiring; keeps only its collaborators and its
// fixed component table, so any number of tasks may call it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/common/queries/queries.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/files/files_dao.h"
#include "metadata/db/daos/files/qualifiers_targets_dao.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/file/file.h"
#include "metadata/model/records/records.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::storage::files {

using metadata::common::queries::FileComponent;
using metadata::common::queries::FileQuery;
using model::records::MetadataFile;
using FileModel = model::file::Model;
using FileModels = std::map<std::int64_t, std::shared_ptr<FileModel>>;

// What CreateIfNotFound gives: whether the qualifiers were written, the
// file's row (absent on an error before it was known) and the error.
struct [[nodiscard]] FileOutcome {
  bool flag = false;
  std::optional<MetadataFile> File;
  Status status = Ok();
};

class FileStorageService : public daos::Linker {
 public:
  // AppendClause (from Linker): the conditions on the file's own columns.

  // The stored file of the model's name and SHA-256 (left as stored), or a
  // new one with its target found or created; then the model's qualifiers
  // written for it (added or changed, none removed).
  virtual FileOutcome CreateIfNotFound(const zv::Context& ctx, const FileModel& model) = 0;
  // File id -> model of each row with the listed components (qualifiers,
  // target) read for all rows at once; no rows, no read.
  virtual Result<FileModels> FindByFiles(const zv::Context& ctx, const std::vector<MetadataFile>& rows,
                                         const std::vector<FileComponent>& components) = 0;
  // The models of the files the query selects, in row order.
  virtual Result<std::vector<std::shared_ptr<FileModel>>> FindByQuery(
      const zv::Context& ctx, const FileQuery& query, const std::vector<FileComponent>& components) = 0;
  virtual Result<std::vector<std::shared_ptr<FileModel>>> FindBySha256(
      const zv::Context& ctx, const std::string& sha256, const std::vector<FileComponent>& components) = 0;
  // SHA-256 -> its rows.
  virtual Result<std::map<std::string, std::vector<MetadataFile>>> FindDbEntitiesBySha256(
      const zv::Context& ctx, const std::vector<std::string>& sha256s) = 0;
  // The rows the query selects. An unknown component fails with "find file
  // failed; component with id <n> doesn't exist", an unknown field with the
  // InvalidClauseError "invalid field requested".
  virtual Result<std::vector<MetadataFile>> FindDbEntityByQuery(const zv::Context& ctx, const FileQuery& query) = 0;
};

std::shared_ptr<FileStorageService> NewFileStorageService(
    const common::AppContainer& container, std::shared_ptr<common::IdGenerator> ids,
    std::shared_ptr<daos::files::FilesDao> files, std::shared_ptr<daos::files::FileQualifiersDao> qualifiers,
    std::shared_ptr<daos::files::FileTargetsDao> targets);

}  // namespace zv::metadata::db::storage::files
