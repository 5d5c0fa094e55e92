// The side tables of a file row: its named qualifiers (md_fil_qualifiers,
// several per file, one per name) and the build targets files point to
// (md_fil_targets, one row per combination of arch, dist, compiler and
// compiler version, shared by every file with that combination).
//
// Each DAO is built once from the application container; read-only
// afterwards and safe to call from any number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/sub.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/records/records.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos::files {

using common::context::container::AppContainer;
using model::records::MetadataFileQualifier;
using model::records::MetadataFileTarget;

// What FindByFileIdsAsync of the qualifiers sends.
struct FileQualifiersResult {
  std::map<std::int64_t, std::vector<MetadataFileQualifier>> Qualifiers;
  std::optional<Error> Err;
};

// What FindByFileIdsAsync of the targets sends: the targets of the files,
// without their file ids (a shared target is listed once per file).
struct FileTargetsResult {
  std::vector<MetadataFileTarget> TargetInfos;
  std::optional<Error> Err;
};

class FileQualifiersDao : public Linker, public FileSub<FileQualifiersResult> {
 public:
  // AppendClause (from Linker): joins md_fil_qualifiers to md_files; name and value.

  // Inserts the wanted qualifiers whose file has no qualifier of that name
  // and sets the value of those it has; deletes nothing. Nothing is written
  // when reading the stored qualifiers fails.
  virtual WriteOutcome CreateOrUpdate(const zv::Context& ctx, const std::vector<MetadataFileQualifier>& wanted) = 0;
  // Every qualifier of the files; true when at least as many rows went as
  // file ids were given.
  virtual WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& file_ids) = 0;
  virtual Result<std::map<std::int64_t, std::vector<MetadataFileQualifier>>> FindByFileIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& file_ids) = 0;
  // FindByFileIdsAsync (from FileSub): sends one FileQualifiersResult.
};

class FileTargetsDao : public Linker, public FileSub<FileTargetsResult> {
 public:
  // AppendClause (from Linker): joins md_fil_targets to md_files; the four columns.

  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataFileTarget>& rows) = 0;
  // FindByFileIdsAsync (from FileSub): sends one FileTargetsResult.
  virtual Result<std::map<std::int64_t, MetadataFileTarget>> FindByIds(const zv::Context& ctx,
                                                                      const std::vector<std::int64_t>& ids) = 0;
  // The target with exactly this combination, absent columns matched by IS
  // NULL; none when it is not stored.
  virtual Result<std::optional<MetadataFileTarget>> FindUnique(const zv::Context& ctx,
                                                               const std::optional<std::string>& arch,
                                                               const std::optional<std::string>& dist,
                                                               const std::optional<std::string>& compiler,
                                                               const std::optional<std::string>& compiler_version) = 0;
};

std::unique_ptr<FileQualifiersDao> NewFileQualifiersDao(const AppContainer& container);
std::unique_ptr<FileTargetsDao> NewFileTargetsDao(const AppContainer& container);

}  // namespace zv::metadata::db::daos::files
