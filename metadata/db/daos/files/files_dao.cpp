#include "metadata/db/daos/files/files_dao.h"

#include <algorithm>
#include <cctype>

#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/statements.h"
#include "platform/sql/builder/dialect.h"

namespace zv::metadata::db::daos::files {
namespace {

namespace b = platform::sql::builder;
using base::db::DatabaseBearer;

const std::string kTable = "md_files";
const std::string kTargetsTable = "md_fil_targets";

constexpr std::string_view kOrderColumns[] = {"name", "sha1", "length", "md5", "sha256", "is_lead", "mime_type"};

const std::vector<std::string>& Columns() { return MetadataFile::ColumnList(); }

std::vector<std::string> FileColumnsWithPrefix() {
  std::vector<std::string> out;
  for (const auto& c : Columns()) out.push_back(kTable + "." + c);
  return out;
}

Result<std::vector<MetadataFile>> ReadFiles(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  return model::records::ScanAll<MetadataFile>(std::move(*rows));
}

class FilesDaoImpl final : public FilesDao {
 public:
  explicit FilesDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kTable)) {
    insert_ = BuildInsertStatement(container.Ctx(), *database_, *log_, kTable, Columns());
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) override {
    return BuildAppendClause(kTable, "", "", "", criteria, Columns());
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataFile>& rows) override {
    return daos::Create(ctx, *database_, insert_, rows);
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return daos::Delete(ctx, *database_, kTable, "id", ids);
  }

  Result<std::vector<CompoundFileTarget>> FindByFilter(const zv::Context& ctx, FileSearchFilter filter) override {
    if (!filter.OrderByField.empty()) {
      if (auto st = CheckSearchOrder(filter.OrderByField, filter.OrderByDirection, kOrderColumns); !st) {
        return Fail(st.error());
      }
    }
    auto dialect = database_->DbType();
    auto columns = FileColumnsWithPrefix();
    for (const char* c : {"arch", "dist", "compiler", "compiler_version"}) columns.push_back(kTargetsTable + "." + c);
    auto select = DefaultStatementBuilder(*database_, columns, kTable)
                      .LeftJoin(kTargetsTable + " ON " + kTable + ".file_target_id = " + kTargetsTable + ".id");
    auto like = [&](const char* column, const std::optional<std::string>& pattern) {
      if (!pattern) return;
      select = select.Where(std::make_shared<LikeEscaped>(
          std::map<std::string, Operand>{{column, Operand(ConvertInputTextFilterToSql(*pattern, dialect))}}));
    };
    like("name", filter.Name);
    if (filter.SizeMin) select = select.Where(b::GtOrEq({{"length", *filter.SizeMin}}));
    if (filter.SizeMax) select = select.Where(b::LtOrEq({{"length", *filter.SizeMax}}));
    like("md5", filter.MD5);
    like("sha1", filter.SHA1);
    like("sha256", filter.SHA256);
    if (filter.hasFileTargetFilter()) {
      auto sub = DefaultStatementBuilder(*database_, {"*"}, kTargetsTable)
                     .Where(kTargetsTable + ".id = " + kTable + ".file_target_id");
      const std::pair<const char*, const std::optional<std::string>*> targets[] = {
          {"arch", &filter.Arch}, {"dist", &filter.Dist}, {"compiler", &filter.Compiler},
          {"compiler_version", &filter.CompilerVersion}};
      for (const auto& [column, pattern] : targets) {
        if (*pattern) sub = sub.Where(std::make_shared<ILikeEscaped>(column, ConvertInputTextFilterToSql(**pattern, dialect)));
      }
      select = select.Where(std::make_shared<daos::Exists>(b::Sub(sub)));
    }
    std::string sort;
    if (!filter.OrderByField.empty()) sort = filter.OrderByField + " " + filter.OrderByDirection;
    auto database = database_;
    auto paged = b::AddLimitOffsetSort([database] { return database->GetStmtBuilder(); }, dialect, select,
                                       filter.Limit, filter.Offset, columns, {kTable, kTargetsTable}, sort, 0);
    if (!paged) return Fail(paged.error());
    auto rows = ExecuteQuery(ctx, *database_, *paged);
    if (!rows) return Fail(rows.error());
    return model::records::ScanAll<CompoundFileTarget>(std::move(*rows));
  }

  Result<std::map<std::int64_t, MetadataFile>> FindById(const zv::Context& ctx,
                                                        const std::vector<std::int64_t>& ids) override {
    std::map<std::int64_t, MetadataFile> out;
    auto st = ForEachBatch<std::int64_t>(ids, [&](std::span<const std::int64_t> batch) -> Status {
      std::vector<std::int64_t> list(batch.begin(), batch.end());
      auto text = BuildFindById(*database_, kTable, Columns(), list);
      if (!text) return Fail(text.error());
      auto args = Int64ToInterfaces(batch);
      auto rows = ReadFiles(database_->ExecuteQuery(ctx, *text, args));
      if (!rows) return Fail(rows.error());
      for (auto& f : *rows) out.insert_or_assign(f.Id, std::move(f));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::vector<MetadataFile>> FindByQuery(const zv::Context& ctx, DbQuery& query) override {
    log_->Debugfc(ctx, "Selecting file with params joins: %v where: %v", DescribeJoins(query), DescribeWhere(query));
    query.Projection = FileColumnsWithPrefix();
    query.TableName = kTable;
    return ReadFiles(BuildAndExecuteQuery(ctx, *database_, query, 0));
  }

  Result<std::map<std::string, std::vector<MetadataFile>>> FindBySha256(
      const zv::Context& ctx, const std::vector<std::string>& sha256s) override {
    log_->Debugfc(ctx, "Selecting file with sha256 %s", ListText(sha256s));
    std::map<std::string, std::vector<MetadataFile>> out;
    auto st = ForEachBatch<std::string>(sha256s, [&](std::span<const std::string> batch) -> Status {
      auto args = StringToInterfaces(batch);
      auto text = BuildFindByColumn(*database_, kTable, "sha256", Columns(), args);
      if (!text) return Fail(text.error());
      auto rows = ReadFiles(database_->ExecuteQuery(ctx, *text, args));
      if (!rows) return Fail(rows.error());
      for (auto& f : *rows) out[f.Sha256].push_back(std::move(f));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

 private:
  static std::string ListText(const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
    return out + "]";
  }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
};

}  // namespace

std::unique_ptr<FilesDao> NewFileDao(const AppContainer& container) { return std::make_unique<FilesDaoImpl>(container); }

}  // namespace zv::metadata::db::daos::files
