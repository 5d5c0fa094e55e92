// FilesDao: the data access object of md_files, one row per distinct file
// (name and SHA-256), shared by every version that contains it, and the
// file search of the query API with the file's build target joined in.
//
// Built once from the application container; read-only afterwards and safe
// to call from any number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/query.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/records/compounds.h"
#include "metadata/model/records/records.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos::files {

using common::context::container::AppContainer;
using model::records::CompoundFileTarget;
using model::records::MetadataFile;

// A file search of the query API; an absent field adds nothing.
struct FileSearchFilter {
  std::optional<std::string> Name{};
  std::optional<std::int64_t> SizeMin{};
  std::optional<std::int64_t> SizeMax{};
  std::optional<std::string> MD5{};
  std::optional<std::string> SHA1{};
  std::optional<std::string> SHA256{};
  // Case-insensitive patterns on the file's target.
  std::optional<std::string> Arch{};
  std::optional<std::string> Dist{};
  std::optional<std::string> Compiler{};
  std::optional<std::string> CompilerVersion{};
  std::optional<std::string> MimeType{};  // carried only; no condition
  std::string OrderByField{};  // empty: no order; else name, sha1, length, md5, sha256, is_lead or mime_type
  std::string OrderByDirection{};  // "ASC" or "DESC"
  std::int64_t Limit = 0;   // 0 or less: no limit
  std::int64_t Offset = 0;  // 0 or less: none

  bool hasFileTargetFilter() const { return Arch || Dist || Compiler || CompilerVersion; }
};

class FilesDao : public Linker {
 public:
  // AppendClause (from Linker): conditions on md_files columns, no join.

  // One insert per row; stops at the first failure.
  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataFile>& rows) = 0;
  // True when at least as many rows were deleted as ids were given.
  virtual WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) = 0;
  // The search; an order column or direction outside the allowed ones is an
  // InvalidClauseError and nothing runs. Files without a target have absent
  // target fields.
  virtual Result<std::vector<CompoundFileTarget>> FindByFilter(const zv::Context& ctx, FileSearchFilter filter) = 0;
  // Repeated ids are kept; IN lists of at most 200.
  virtual Result<std::map<std::int64_t, MetadataFile>> FindById(const zv::Context& ctx,
                                                                const std::vector<std::int64_t>& ids) = 0;
  // Runs a composite query; its table and projection are set here.
  virtual Result<std::vector<MetadataFile>> FindByQuery(const zv::Context& ctx, DbQuery& query) = 0;
  // SHA-256 -> its files (several names may share one), in the order returned.
  virtual Result<std::map<std::string, std::vector<MetadataFile>>> FindBySha256(
      const zv::Context& ctx, const std::vector<std::string>& sha256s) = 0;
};

std::unique_ptr<FilesDao> NewFileDao(const AppContainer& container);

}  // namespace zv::metadata::db::daos::files
