#include "metadata/db/daos/relations/files_versions.h"

#include <set>

#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/query.h"
#include "metadata/db/daos/statements.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/model/file/file.h"
#include "metadata/util/collections/collections.h"

namespace zv::metadata::db::daos::relations {
namespace {

namespace b = platform::sql::builder;
using base::db::DatabaseBearer;

const std::string kTable = "md_files_versions";
const std::string kFiles = "md_files";
const std::string kTargets = "md_fil_targets";

const std::vector<std::string>& Columns() { return MetadataFileVersion::ColumnList(); }

// Column names come from callers in the code, never from a request; still
// only the link table's own columns reach the SQL text.
Status CheckColumn(const std::string& column, bool id_allowed) {
  if (column == "file_id" || column == "version_id" || (id_allowed && column == "id")) return Ok();
  return Fail(Error("invalid column " + column + " of " + kTable));
}

class FilesVersionsDaoImpl final : public FilesVersionsDao {
 public:
  explicit FilesVersionsDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kTable)) {
    insert_ = BuildInsertStatement(container.Ctx(), *database_, *log_, kTable, Columns());
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataFileVersion>& rows) override {
    return daos::Create(ctx, *database_, insert_, rows);
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::string& column,
                      const std::vector<std::int64_t>& ids) override {
    if (auto st = CheckColumn(column, true); !st) return {false, st};
    return daos::Delete(ctx, *database_, kTable, column, ids);
  }

  Result<std::map<std::int64_t, std::vector<MetadataFileVersion>>> FindByEntityIds(
      const zv::Context& ctx, const std::string& column, const std::vector<std::int64_t>& ids) override {
    if (auto st = CheckColumn(column, false); !st) return Fail(st.error());
    std::map<std::int64_t, std::vector<MetadataFileVersion>> out;
    auto distinct = util::collections::DistinctInt64(ids);
    static ListLookupTexts texts;  // by column and batch length
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto text = texts.Get(database_->DbType(), kTable, column, batch.size(), [&]() -> Result<std::string> {
        auto stmt = database_->GetStmtBuilder().Select(Columns()).From(kTable).Where(InList(column, batch)).ToSql();
        if (!stmt) return Fail(stmt.error());
        return std::move(stmt->text);
      });
      if (!text) return Fail(text.error());
      auto args = Int64ToInterfaces(batch);
      auto rows = database_->ExecuteQuery(ctx, **text, args);
      if (!rows) return Fail(rows.error());
      auto links = model::records::ScanAll<MetadataFileVersion>(std::move(*rows));
      if (!links) return Fail(links.error());
      for (auto& l : *links) out[column == "file_id" ? l.FileId : l.VersionId].push_back(std::move(l));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::map<std::int64_t, std::vector<CompoundFileVersionFileTarget>>> FindCompoundByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) override {
    std::map<std::int64_t, std::vector<CompoundFileVersionFileTarget>> out;
    auto distinct = util::collections::DistinctInt64(version_ids);
    const auto& link_columns = Columns();
    // The text depends on the batch's length alone: built once per length.
    static ListLookupTexts texts;
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto text = texts.Get(database_->DbType(), kTable, "version_id", batch.size(), [&]() -> Result<std::string> {
        auto stmt = ManyRelationJoinStatement(database_->GetStmtBuilder(), kTable, kFiles, link_columns[0],
                                              link_columns[1], link_columns, model::records::MetadataFile::ColumnList())
                        .Columns({kTargets + ".arch", kTargets + ".dist", kTargets + ".compiler",
                                  kTargets + ".compiler_version"})
                        .LeftJoin(kTargets + " ON " + kFiles + ".file_target_id = " + kTargets + ".id")
                        .Where(InList("version_id", batch))
                        .ToSql();
        if (!stmt) return Fail(stmt.error());
        return std::move(stmt->text);
      });
      if (!text) return Fail(text.error());
      auto args = Int64ToInterfaces(batch);
      auto rows = database_->ExecuteQuery(ctx, **text, args);
      if (!rows) return Fail(rows.error());
      // The link's version_id is its third column.
      return CollectSubRowsByOwner<CompoundFileVersionFileTarget>(std::move(*rows), out, 2,
                                                                  &CompoundFileVersionFileTarget::VersionIdValue);
    });
    if (!st) return Fail(st.error());
    return out;
  }

 private:
  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
};

class VersionFilesLinkerImpl final : public VersionFilesLinker {
 public:
  VersionFilesLinkerImpl(const AppContainer& container, std::shared_ptr<FilesVersionsDao> dao)
      : log_(container.Logger()->GetLogger("VersionFilesLinker")), dao_(std::move(dao)) {}

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria*) override {
    auto [links, link_names] = versions::AppendVersionClauseOnlyJoin(kTable);
    FieldCriteria none;
    auto [files, file_names] = BuildAppendClause(kFiles, "id", kTable, "file_id", &none, {});
    ConcatenatedClause merged;
    ConcatAppendClause(merged, links, "$and");
    ConcatAppendClause(merged, files, "$and");
    daos::AppendClause out;
    out.Join = std::move(merged.Join);
    return {out, {}};
  }

  WriteOutcome CreateIfNotFound(const zv::Context& ctx, const std::vector<MetadataFileVersion>& wanted) override {
    if (wanted.empty()) return {true, Ok()};
    std::vector<std::int64_t> version_ids;
    for (const auto& w : wanted) version_ids.push_back(w.VersionId);
    auto stored = dao_->FindByEntityIds(ctx, "version_id", util::collections::DistinctInt64(std::move(version_ids)));
    if (!stored) return {false, Fail(stored.error())};
    std::set<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const auto& [version, links] : *stored) {
      for (const auto& l : links) pairs.emplace(version, l.FileId);
    }
    std::vector<MetadataFileVersion> missing;
    for (const auto& w : wanted) {
      if (!pairs.contains({w.VersionId, w.FileId})) missing.push_back(w);
    }
    return dao_->Create(ctx, missing);
  }

  WriteOutcome DeleteAll(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return dao_->Delete(ctx, "id", ids);
  }

  WriteOutcome DeleteByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) override {
    return dao_->Delete(ctx, "version_id", version_ids);
  }

  Result<std::map<std::int64_t, std::vector<MetadataFileVersion>>> FindByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) override {
    return dao_->FindByEntityIds(ctx, "version_id", version_ids);
  }

  Result<std::map<std::int64_t, std::vector<CompoundFileVersionFileTarget>>> FindCompoundByVersionIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& version_ids) override {
    return dao_->FindCompoundByVersionIds(ctx, version_ids);
  }

  WriteOutcome InsertAll(const zv::Context& ctx, const ToFullDbEntityFunc& to_row,
                         const std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>& wanted) override {
    // Only file models, each checked before its conversion; every row
    // checked before the first insert.
    auto rows = ConvertAll<MetadataFileVersion, model::file::Model>(to_row, wanted, "MetadataFileVersion",
                                                                               "file.Model");
    if (!rows) return {false, Fail(rows.error())};
    return dao_->Create(ctx, *rows);
  }

  WriteOutcome UpdateAll(const zv::Context&, const std::vector<std::shared_ptr<model::dbcommon::DbEntity>>&) override {
    return {false, Ok()};
  }

 private:
  std::shared_ptr<commons::log::Logger> log_;
  std::shared_ptr<FilesVersionsDao> dao_;
};

}  // namespace

std::unique_ptr<FilesVersionsDao> NewFilesVersionsDao(const AppContainer& container) {
  return std::make_unique<FilesVersionsDaoImpl>(container);
}

std::unique_ptr<VersionFilesLinker> NewVersionFilesLinker(const AppContainer& container,
                                                         std::shared_ptr<FilesVersionsDao> dao) {
  return std::make_unique<VersionFilesLinkerImpl>(container, std::move(dao));
}

}  // namespace zv::metadata::db::daos::relations
