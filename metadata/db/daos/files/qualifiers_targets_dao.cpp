#include "metadata/db/daos/files/qualifiers_targets_dao.h"

#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/statements.h"
#include "metadata/util/collections/collections.h"

namespace zv::metadata::db::daos::files {
namespace {

namespace b = platform::sql::builder;
using base::db::DatabaseBearer;

const std::string kFiles = "md_files";
const std::string kQualifiers = "md_fil_qualifiers";
const std::string kTargets = "md_fil_targets";

class FileQualifiersDaoImpl final : public FileQualifiersDao {
 public:
  explicit FileQualifiersDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kQualifiers)) {
    insert_ = BuildInsertStatement(container.Ctx(), *database_, *log_, kQualifiers, Columns());
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) override {
    return BuildAppendClause(kQualifiers, "file_id", kFiles, "id", criteria, {"name", "value"});
  }

  WriteOutcome CreateOrUpdate(const zv::Context& ctx, const std::vector<MetadataFileQualifier>& wanted) override {
    if (wanted.empty()) return {true, Ok()};
    std::vector<std::int64_t> file_ids;
    for (const auto& q : wanted) file_ids.push_back(q.FileId);
    // The find runs inline: the same result as a task of its own, without one.
    auto stored = FindByFileIds(ctx, util::collections::DistinctInt64(std::move(file_ids)));
    if (!stored) return {false, Fail(stored.error())};
    std::vector<MetadataFileQualifier> inserts;
    std::vector<const MetadataFileQualifier*> updates;
    for (const auto& w : wanted) {
      bool met = false;
      if (auto it = stored->find(w.FileId); it != stored->end()) {
        for (auto& s : it->second) {
          if (s.Name != w.Name) continue;
          met = true;
          if (s.Value != w.Value) {
            s.Value = w.Value;
            updates.push_back(&s);
          }
        }
      }
      if (!met) inserts.push_back(w);
    }
    auto created = daos::Create(ctx, *database_, insert_, inserts);
    if (!created.status) return {false, created.status};
    for (const auto* s : updates) {
      auto stmt = BuildUpdateStatement(*database_, kQualifiers, s->Id, {{"value", s->Value ? b::Arg(*s->Value) : b::Arg()}});
      if (!stmt) return {false, Fail(stmt.error())};
      auto n = database_->ExecuteStatement(ctx, stmt->text, stmt->args);
      if (!n) return {false, Fail(n.error())};
    }
    return {true, Ok()};
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& file_ids) override {
    return daos::Delete(ctx, *database_, kQualifiers, "file_id", file_ids);
  }

  Result<std::map<std::int64_t, std::vector<MetadataFileQualifier>>> FindByFileIds(
      const zv::Context& ctx, const std::vector<std::int64_t>& file_ids) override {
    std::map<std::int64_t, std::vector<MetadataFileQualifier>> out;
    auto ids = util::collections::DistinctInt64(file_ids);
    auto st = ForEachBatch<std::int64_t>(ids, [&](std::span<const std::int64_t> batch) -> Status {
      auto stmt = database_->GetStmtBuilder().Select(Columns()).From(kQualifiers).Where(InList("file_id", batch)).ToSql();
      if (!stmt) return Fail(stmt.error());
      auto rows = database_->ExecuteQuery(ctx, stmt->text, stmt->args);
      if (!rows) return Fail(rows.error());
      auto scanned = model::records::ScanAll<MetadataFileQualifier>(std::move(*rows));
      if (!scanned) return Fail(scanned.error());
      for (auto& q : *scanned) out[q.FileId].push_back(std::move(q));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  void FindByFileIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                          std::shared_ptr<ResultChannel<FileQualifiersResult>> results) override {
    FileQualifiersResult result;
    auto found = FindByFileIds(ctx, ids);
    if (found) result.Qualifiers = std::move(*found);
    else result.Err = found.error();
    results->Send(ctx, std::move(result));
  }

 private:
  static const std::vector<std::string>& Columns() { return MetadataFileQualifier::ColumnList(); }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
};

class FileTargetsDaoImpl final : public FileTargetsDao {
 public:
  explicit FileTargetsDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kTargets)) {
    insert_ = BuildInsertStatement(container.Ctx(), *database_, *log_, kTargets, Columns());
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) override {
    return BuildAppendClause(kTargets, "id", kFiles, "file_target_id", criteria,
                             {"arch", "dist", "compiler", "compiler_version"});
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataFileTarget>& rows) override {
    return daos::Create(ctx, *database_, insert_, rows);
  }

  void FindByFileIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                          std::shared_ptr<ResultChannel<FileTargetsResult>> results) override {
    FileTargetsResult result;
    std::vector<std::string> columns;
    for (const auto& c : Columns()) columns.push_back(kTargets + "." + c);
    auto distinct = util::collections::DistinctInt64(std::move(ids));
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto stmt = database_->GetStmtBuilder()
                      .Select(columns)
                      .From(kFiles)
                      .Join(kTargets + " ON " + kTargets + ".id = " + kFiles + ".file_target_id")
                      .Where(b::Eq({{kFiles + ".id", Int64ToInterfaces(batch)}}))
                      .ToSql();
      if (!stmt) return Fail(stmt.error());
      auto rows = database_->ExecuteQuery(ctx, stmt->text, stmt->args);
      if (!rows) return Fail(rows.error());
      auto scanned = model::records::ScanAll<MetadataFileTarget>(std::move(*rows));
      if (!scanned) return Fail(scanned.error());
      std::move(scanned->begin(), scanned->end(), std::back_inserter(result.TargetInfos));
      return Ok();
    });
    if (!st) result.Err = st.error();
    results->Send(ctx, std::move(result));
  }

  Result<std::map<std::int64_t, MetadataFileTarget>> FindByIds(const zv::Context& ctx,
                                                              const std::vector<std::int64_t>& ids) override {
    std::map<std::int64_t, MetadataFileTarget> out;
    auto distinct = util::collections::DistinctInt64(ids);
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto text = BuildFindById(*database_, kTargets, Columns(), {batch.begin(), batch.end()});
      if (!text) return Fail(text.error());
      auto args = Int64ToInterfaces(batch);
      auto rows = database_->ExecuteQuery(ctx, *text, args);
      if (!rows) return Fail(rows.error());
      auto scanned = model::records::ScanAll<MetadataFileTarget>(std::move(*rows));
      if (!scanned) return Fail(scanned.error());
      for (auto& t : *scanned) out.insert_or_assign(t.Id, std::move(t));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::optional<MetadataFileTarget>> FindUnique(const zv::Context& ctx, const std::optional<std::string>& arch,
                                                       const std::optional<std::string>& dist,
                                                       const std::optional<std::string>& compiler,
                                                       const std::optional<std::string>& compiler_version) override {
    // Column order of the map: arch, compiler, compiler_version, dist; an
    // absent value renders IS NULL and binds nothing.
    b::ColumnMap where;
    where["arch"] = arch ? b::Arg(*arch) : b::Arg();
    where["dist"] = dist ? b::Arg(*dist) : b::Arg();
    where["compiler"] = compiler ? b::Arg(*compiler) : b::Arg();
    where["compiler_version"] = compiler_version ? b::Arg(*compiler_version) : b::Arg();
    auto stmt = database_->GetStmtBuilder().Select(Columns()).From(kTargets).Where(b::Eq(std::move(where))).ToSql();
    if (!stmt) return Fail(stmt.error());
    auto rows = database_->ExecuteQuery(ctx, stmt->text, stmt->args);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<MetadataFileTarget>();
    MetadataFileTarget t;
    auto targets = t.Fields();
    if (auto st = model::records::ScanRow((*rows)[0], targets); !st) return Fail(st.error());
    t.PostScan();
    return std::optional<MetadataFileTarget>(std::move(t));
  }

 private:
  static const std::vector<std::string>& Columns() { return MetadataFileTarget::ColumnList(); }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
};

}  // namespace

std::unique_ptr<FileQualifiersDao> NewFileQualifiersDao(const AppContainer& container) {
  return std::make_unique<FileQualifiersDaoImpl>(container);
}

std::unique_ptr<FileTargetsDao> NewFileTargetsDao(const AppContainer& container) {
  return std::make_unique<FileTargetsDaoImpl>(container);
}

}  // namespace zv::metadata::db::daos::files
