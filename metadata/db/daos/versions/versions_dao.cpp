#include "metadata/db/daos/versions/versions_dao.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/search.h"
#include "metadata/db/daos/statements.h"
#include "metadata/util/collections/collections.h"
#include "platform/encoding/lower.h"
#include "platform/sql/builder/dialect.h"

namespace zv::metadata::db::daos::versions {
namespace {

namespace b = platform::sql::builder;
using base::db::DatabaseBearer;

const std::string kTable = "md_versions";
const std::string kFilesVersionsTable = "md_files_versions";
const std::string kPackagesTable = "md_packages";
const std::string kLicensesTable = "md_ver_licenses";
const std::string kTagsTable = "md_ver_tags";
const std::string kPropertiesTable = "md_ver_user_properties";
const std::string kVulnsTable = "md_ver_vulns_sum";

const std::vector<std::string>& Columns() { return MetadataVersion::ColumnList(); }

// Built once: every search names them.
const std::vector<std::string>& VersionColumnsWithPrefix() {
  static const std::vector<std::string> columns = QualifiedColumns(kTable, Columns());
  return columns;
}

// The order columns a search may name.
constexpr std::string_view kOrderColumns[] = {"name", "created", "version_size"};

Result<std::string> VulnColumn(VulnLevel level) {
  static const std::array<const char*, 6> kColumns = {"high", "medium", "low", "info", "unknown", "skipped"};
  auto i = static_cast<int>(level);
  if (i < 0 || i >= static_cast<int>(kColumns.size())) {
    return Fail(NewInvalidClauseError("invalid vulnerability level " + std::to_string(i)));
  }
  return std::string(kColumns[static_cast<std::size_t>(i)]);
}

// The sub-tables' tie to the searched row.
const std::string& Owner() {
  static const std::string owner = "version_id = " + kTable + ".id";
  return owner;
}


Result<std::vector<MetadataVersion>> ProcessFindResults(Result<Rows> rows, int extra_columns) {
  if (!rows) return Fail(rows.error());
  auto out = model::records::ScanAll<MetadataVersion>(std::move(*rows), extra_columns);
  if (!out) return Fail(out.error());
  return std::move(*out);
}

class VersionsDaoImpl final : public VersionsDao {
 public:
  explicit VersionsDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kTable)) {
    const auto& ctx = container.Ctx();
    insert_ = BuildInsertStatement(ctx, *database_, *log_, kTable, Columns());
    find_by_lowercase_name_ = BuildFindColumnLike(ctx, *database_, *log_, kTable, "lowercase_name", Columns());
    find_by_name_ = MustBuildFindByColumn(ctx, *database_, *log_, kTable, "name", Columns(), {});
    latest_ = BuildSingleRowByPackage(ctx, "ordinal DESC", "Could not create select latest version statement %+v");
    max_modified_ = BuildSingleRowByPackage(ctx, "modified DESC",
                                            "Could not create select max modified version statement %+v");
    auto shift = database_->GetStmtBuilder()
                     .Update(kTable)
                     .Set("ordinal", b::Expr("ordinal + ?", {b::Arg()}))
                     .Where("ordinal < ? AND ordinal >= ? AND package_id = ?", {b::Arg(), b::Arg(), b::Arg()})
                     .ToSql();
    if (!shift) {
      log_->Panicfc(ctx, "Could not create update ordinal statement %+v", shift.error());
      throw commons::log::Panic("Could not create update ordinal statement");
    }
    ordinal_shift_ = shift->text;
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) override {
    if (criteria == nullptr) return BuildAppendClause(kTable, "", "", "", nullptr, Columns());
    FieldCriteria values = *criteria;
    if (auto it = values.find("base_model_complete"); it != values.end()) {
      Operand operand = it->second;
      HandleBoolean(values, "base_model_complete", operand);
    }
    return BuildAppendClause(kTable, "", "", "", &values, Columns());
  }

  Result<std::map<std::int64_t, std::int64_t>> CountVersions(const zv::Context& ctx, BaseModelComplete selector,
                                                             const std::vector<std::int64_t>& package_ids) override {
    std::map<std::int64_t, std::int64_t> out;
    auto ids = util::collections::DistinctInt64(package_ids);
    auto st = ForEachBatch<std::int64_t>(ids, [&](std::span<const std::int64_t> batch) -> Status {
      b::SqlizerPtr in = b::Eq({{kTable + ".package_id", Int64ToInterfaces(batch)}});
      b::SqlizerPtr where = in;
      if (selector == 0 || selector == 1) {
        where = b::And({in, b::Eq({{kTable + ".base_model_complete", selector}})});
      }
      auto stmt = database_->GetStmtBuilder()
                      .Select({kTable + ".package_id", "COUNT(" + kTable + ".id) AS versions_count"})
                      .From(kTable)
                      .LeftJoin(kPackagesTable + " ON " + kTable + ".package_id = " + kPackagesTable + ".id")
                      .Where(where)
                      .GroupBy({kTable + ".package_id"})
                      .ToSql();
      if (!stmt) return Fail(stmt.error());
      auto rows = database_->ExecuteQuery(ctx, stmt->text, stmt->args);
      if (!rows) return Fail(rows.error());
      for (std::size_t i = 0; i < rows->size(); ++i) {
        std::int64_t package_id = 0, count = 0;
        std::array<model::records::ScanTarget, 2> targets = {&package_id, &count};
        if (auto scanned = model::records::ScanRow((*rows)[i], targets); !scanned) return scanned;
        out[package_id] = count;
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataVersion>& rows) override {
    return daos::Create(ctx, *database_, insert_, rows);
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return daos::Delete(ctx, *database_, kTable, "id", ids);
  }

  Result<std::map<std::int64_t, std::vector<MetadataVersion>>> FindByFileIds(
      const zv::Context& ctx, const VersionSearchFilter* filter, const std::vector<std::int64_t>& file_ids) override {
    std::map<std::int64_t, std::vector<MetadataVersion>> out;
    auto ids = util::collections::DistinctInt64(file_ids);
    auto st = ForEachBatch<std::int64_t>(ids, [&](std::span<const std::int64_t> batch) -> Status {
      auto columns = VersionColumnsWithPrefix();
      columns.push_back("file_id");
      auto select = DefaultStatementBuilder(*database_, columns, kTable)
                        .Join(kFilesVersionsTable + " ON " + kTable + ".id = " + kFilesVersionsTable + ".version_id")
                        .Where(b::Eq({{"file_id", Int64ToInterfaces(batch)}}));
      if (filter != nullptr) {
        auto filtered = filter->PageEachOwner
                            ? AddFilterPagingEachOwner(select, columns, kFilesVersionsTable + ".file_id", *filter)
                            : AddFilter(select, columns, *filter);
        if (!filtered) return Fail(filtered.error());
        select = std::move(*filtered);
      }
      auto rows = ExecuteQuery(ctx, *database_, select);
      if (!rows) return Fail(rows.error());
      for (std::size_t i = 0; i < rows->size(); ++i) {
        MetadataVersion v;
        std::int64_t file_id = 0;
        auto targets = v.Fields();
        targets.emplace_back(&file_id);
        if (auto scanned = model::records::ScanRow((*rows)[i], targets); !scanned) return scanned;
        v.PostScan();
        out[file_id].push_back(std::move(v));
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::vector<MetadataVersion>> FindByFilter(const zv::Context& ctx,
                                                    const VersionSearchFilter& filter) override {
    const auto& columns = VersionColumnsWithPrefix();
    std::vector<MetadataVersion> out;
    if (auto shape = FilterShape(filter)) {
      std::optional<std::vector<Value>> built_args;  // the rendered arguments, when the text is built now
      auto text = filter_texts_.Get(*shape, [&]() -> Result<std::string> {
        auto select = AddFilter(DefaultStatementBuilder(*database_, columns, kTable), columns, filter);
        if (!select) return Fail(select.error());
        auto st = select->ToSql();
        if (!st) return Fail(st.error());
        built_args = std::move(st->args);
        return b::NormalizeQuestionMarkQueryForDatabaseType(database_->DbType(), st->text);
      });
      if (!text) return Fail(text.error());
      auto args = built_args ? std::move(*built_args) : FilterArgs(filter);
      if (auto st = QueryAllInto(ctx, *database_, **text, args, out); !st) return Fail(st.error());
      return out;
    }
    auto select = AddFilter(DefaultStatementBuilder(*database_, columns, kTable), columns, filter);
    if (!select) return Fail(select.error());
    if (auto st = QueryAllInto(ctx, *database_, *select, out); !st) return Fail(st.error());
    return out;
  }

  Result<VersionsById> FindById(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    VersionsById out;
    auto distinct = util::collections::DistinctInt64(ids);
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      std::vector<std::int64_t> list(batch.begin(), batch.end());
      auto text = BuildFindById(*database_, kTable, Columns(), list);
      if (!text) return Fail(text.error());
      auto args = Int64ToInterfaces(batch);
      RowsByIdSink<MetadataVersion> sink(out, batch, 0, &MetadataVersion::Id);
      if (auto read = database_->ExecuteQueryInto(ctx, *text, args, sink); !read) return Fail(read.error());
      return sink.status();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::vector<MetadataVersion>> FindByName(const zv::Context& ctx, const std::string& name,
                                                  bool exact) override {
    log_->Debugfc(ctx, "Selecting version with name %s", name);
    if (exact) {
      std::array<Value, 1> args = {Value(name)};
      return ProcessFindResults(database_->ExecuteQuery(ctx, find_by_name_, args), 0);
    }
    std::array<Value, 1> args = {Value("%" + platform::encoding::ToLower(name) + "%")};
    return ProcessFindResults(database_->ExecuteQuery(ctx, find_by_lowercase_name_, args), 0);
  }

  Result<std::vector<MetadataVersion>> FindByNamesAndPackageId(const zv::Context& ctx, std::int64_t package_id,
                                                               const std::vector<std::string>& names) override {
    auto stmt = database_->GetStmtBuilder()
                    .Select(Columns())
                    .From(kTable)
                    .Where(b::And({b::Eq({{"package_id", package_id}}), b::Eq({{"name", StringToInterfaces(names)}})}))
                    .ToSql();
    if (!stmt) return Fail(stmt.error());
    return ProcessFindResults(database_->ExecuteQuery(ctx, stmt->text, stmt->args), 0);
  }

  Result<std::vector<MetadataVersion>> FindByPackagesIds(const zv::Context& ctx, const VersionSearchFilter* filter,
                                                         const std::vector<std::int64_t>& package_ids) override {
    std::vector<MetadataVersion> out;
    out.reserve(100);
    auto ids = util::collections::DistinctInt64(package_ids);
    static ListLookupTexts texts;  // unfiltered, by batch length
    auto st = ForEachBatch<std::int64_t>(ids, [&](std::span<const std::int64_t> batch) -> Status {
      if (filter == nullptr) {
        auto args = Int64ToInterfaces(batch);
        auto text = texts.Get(database_->DbType(), kTable, "package_id", batch.size(), [&] {
          return RenderedText(*database_,
                              DefaultStatementBuilder(*database_, Columns(), kTable).Where(b::Eq({{"package_id", args}})));
        });
        if (!text) return Fail(text.error());
        return QueryAllInto(ctx, *database_, **text, args, out);
      }
      auto select =
          DefaultStatementBuilder(*database_, Columns(), kTable).Where(b::Eq({{"package_id", Int64ToInterfaces(batch)}}));
      {
        auto filtered = filter->PageEachOwner
                            ? AddFilterPagingEachOwner(select, VersionColumnsWithPrefix(), kTable + ".package_id", *filter)
                            : AddFilter(select, VersionColumnsWithPrefix(), *filter);
        if (!filtered) return Fail(filtered.error());
        select = std::move(*filtered);
      }
      return QueryAllInto(ctx, *database_, select, out);
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::vector<MetadataVersion>> FindByQuery(const zv::Context& ctx, DbQuery& query) override {
    log_->Debugfc(ctx, "Selecting version with params joins: %v where: %v", DescribeJoins(query), DescribeWhere(query));
    query.TableName = kTable;
    query.Projection = VersionColumnsWithPrefix();
    int added = AppendSortColumnsToProjectionColumns(query, kTable + ".");
    auto rows = BuildAndExecuteQuery(ctx, *database_, query, added);
    // The nested paging forms leave the sort-only columns out of their rows.
    if (b::PagingTrimsSortOnlyColumns(database_->DbType(), query.Limit)) added = 0;
    return ProcessFindResults(std::move(rows), added);
  }

  Result<std::optional<MetadataVersion>> FindLatest(const zv::Context& ctx, std::int64_t package_id) override {
    log_->Debugfc(ctx, "Selecting latest version with package_id '%v'", package_id);
    return FindSingle(ctx, latest_, package_id);
  }

  Result<std::optional<MetadataVersion>> FindMaxModified(const zv::Context& ctx, std::int64_t package_id) override {
    log_->Debugfc(ctx, "Selecting version with greatest modified with package_id '%v'", package_id);
    return FindSingle(ctx, max_modified_, package_id);
  }

  Status ForwardOrdinalAfter(const zv::Context& ctx, std::int64_t package_id, std::int64_t first, std::int64_t bound,
                             std::int64_t step) override {
    std::array<Value, 4> args = {Value(step), Value(bound), Value(first), Value(package_id)};
    auto n = database_->ExecuteStatement(ctx, ordinal_shift_, args);
    if (!n) return Fail(n.error());
    return Ok();
  }

  WriteOutcome Update(const zv::Context& ctx, std::int64_t id, const MetadataVersion& row) override {
    auto values = row.ValuesMap();
    values.erase("created");
    values.erase("modified");
    auto set = ToColumnMap(values);
    set["modified"] = LeastExpr(database_->DbType(), "modified", row.Modified);
    auto stmt = BuildUpdateStatement(*database_, kTable, id, set);
    if (!stmt) return {false, Fail(stmt.error())};
    auto n = database_->ExecuteStatement(ctx, stmt->text, stmt->args);
    if (!n) return {false, Fail(n.error())};
    return {*n > 0, Ok()};
  }

 private:
  struct SingleRowStatement {
    std::string text;
    std::vector<Value> args;  // the package id first, then the paging's
  };

  SingleRowStatement BuildSingleRowByPackage(const zv::Context& ctx, const std::string& sort, const char* failure) {
    auto question = database_->GetStmtBuilder().WithFormat(b::PlaceholderFormat::Question());
    auto select = question.Select(Columns()).From(kTable).Where("package_id = ?", {b::Arg(std::int64_t{0})});
    auto paged = b::AddLimitOffsetSort(StatementBuilders(database_), database_->DbType(), select, 1, 0, Columns(),
                                       {kTable}, sort, 0);
    Result<b::Statement> stmt = paged ? paged->ToSql() : Result<b::Statement>(Fail(paged.error()));
    Result<std::string> text = stmt ? b::NormalizeQuestionMarkQueryForDatabaseType(database_->DbType(), stmt->text)
                                    : Result<std::string>(Fail(stmt.error()));
    if (!text) {
      log_->Panicfc(ctx, failure, text.error());
      throw commons::log::Panic(failure);
    }
    return {*text, stmt->args};
  }

  Result<std::optional<MetadataVersion>> FindSingle(const zv::Context& ctx, const SingleRowStatement& statement,
                                                    std::int64_t package_id) {
    // The kept arguments are shared by every call: fill a copy.
    auto args = statement.args;
    args[0] = Value(package_id);
    auto rows = ProcessFindResults(database_->ExecuteQuery(ctx, statement.text, args), 0);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<MetadataVersion>();
    return std::optional<MetadataVersion>(std::move(rows->front()));
  }

  // What the text of AddFilter depends on for a filter of plain conditions
  // (name pattern, times and sizes) in a dialect that writes the paging
  // into the text: the dialect, which conditions are present, the paging
  // and the order. Nothing for a filter matching sub-tables (their texts
  // follow the values) or for Oracle and SQL Server (their paging is in the
  // arguments): those are built for each call.
  std::optional<std::string> FilterShape(const VersionSearchFilter& filter) const {
    if (filter.Licenses || filter.Tags || filter.Properties || filter.Vulnerabilities) return std::nullopt;
    const Dialect dialect = database_->DbType();
    if (dialect == Dialect::kOracle || dialect == Dialect::kMssql) return std::nullopt;
    std::string shape;
    shape += static_cast<char>('0' + static_cast<int>(dialect));
    shape += static_cast<char>('a' + (filter.NamePattern ? 1 : 0) + (filter.CreatedMin ? 2 : 0) +
                               (filter.CreatedMax ? 4 : 0) + (filter.SizeMin ? 8 : 0) + (filter.SizeMax ? 16 : 0));
    shape += std::to_string(filter.Limit);
    shape += ',';
    shape += std::to_string(filter.Offset);
    shape += ',';
    shape += std::to_string(filter.OrderByField.size());
    shape += ':';
    shape += filter.OrderByField;
    shape += filter.OrderByDirection;
    return shape;
  }

  // The arguments AddFilter gives a filter of plain conditions, in its order.
  std::vector<Value> FilterArgs(const VersionSearchFilter& filter) const {
    std::vector<Value> args;
    args.reserve(5);
    if (filter.NamePattern) args.emplace_back(ConvertInputTextFilterToSql(*filter.NamePattern, database_->DbType()));
    if (filter.CreatedMin) args.emplace_back(util::jobs::UnixMillis(*filter.CreatedMin));
    if (filter.CreatedMax) args.emplace_back(util::jobs::UnixMillis(*filter.CreatedMax));
    if (filter.SizeMin) args.emplace_back(*filter.SizeMin);
    if (filter.SizeMax) args.emplace_back(*filter.SizeMax);
    return args;
  }

  // The filter's conditions, order and paging added to `select`.
  Result<b::SelectBuilder> AddFilter(b::SelectBuilder select, const std::vector<std::string>& columns,
                                     const VersionSearchFilter& filter) const {
    if (!filter.OrderByField.empty()) {
      if (auto st = CheckSearchOrder(filter.OrderByField, filter.OrderByDirection, kOrderColumns); !st) {
        return Fail(st.error());
      }
    }
    auto dialect = database_->DbType();
    if (filter.NamePattern) {
      select = select.Where(std::make_shared<LikeEscaped>(
          std::map<std::string, Operand>{{"name", Operand(ConvertInputTextFilterToSql(*filter.NamePattern, dialect))}}));
    }
    if (filter.CreatedMin) select = select.Where(b::GtOrEq({{"created", util::jobs::UnixMillis(*filter.CreatedMin)}}));
    if (filter.CreatedMax) select = select.Where(b::LtOrEq({{"created", util::jobs::UnixMillis(*filter.CreatedMax)}}));
    if (filter.SizeMin) select = select.Where(b::GtOrEq({{"version_size", *filter.SizeMin}}));
    if (filter.SizeMax) select = select.Where(b::LtOrEq({{"version_size", *filter.SizeMax}}));
    if (filter.Licenses) {
      select = MatchCollection(*database_, select, *filter.Licenses, Owner(), kLicensesTable, "name");
    }
    if (filter.Properties) {
      select = MatchNameValuePatterns(*database_, select, *filter.Properties, Owner(), kPropertiesTable);
    }
    if (filter.Tags) select = MatchCollection(*database_, select, *filter.Tags, Owner(), kTagsTable, "value");
    if (filter.Vulnerabilities) {
      auto matched = MatchVuln(select, *filter.Vulnerabilities);
      if (!matched) return Fail(matched.error());
      select = std::move(*matched);
    }
    std::string sort;
    if (!filter.OrderByField.empty()) sort = filter.OrderByField + " " + filter.OrderByDirection;
    return b::AddLimitOffsetSort(StatementBuilders(database_), dialect, select, filter.Limit, filter.Offset, columns,
                                 {kTable}, sort,                                 0);
  }

  // The filter's conditions added to `select`, its order ranking the rows of
  // each owner (`owner`, a qualified column) and its paging cutting each
  // owner's ranked list; the rows come out owner by owner in rank order.
  Result<b::SelectBuilder> AddFilterPagingEachOwner(b::SelectBuilder select, const std::vector<std::string>& columns,
                                                    const std::string& owner, const VersionSearchFilter& filter) const {
    if (!filter.OrderByField.empty()) {
      if (auto st = CheckSearchOrder(filter.OrderByField, filter.OrderByDirection, kOrderColumns); !st) {
        return Fail(st.error());
      }
    }
    VersionSearchFilter conditions = filter;
    conditions.OrderByField.clear();
    conditions.OrderByDirection.clear();
    conditions.Limit = 0;
    conditions.Offset = 0;
    auto filtered = AddFilter(std::move(select), columns, conditions);
    if (!filtered) return Fail(filtered.error());
    std::string order = kTable + ".id ASC";
    if (!filter.OrderByField.empty()) {
      order = kTable + "." + filter.OrderByField + " " + filter.OrderByDirection + ", " + order;
    }
    auto ranked = filtered->Column(b::Expr("ROW_NUMBER() OVER (PARTITION BY " + owner + " ORDER BY " + order +
                                           ") AS zv_rank"));
    std::vector<std::string> outer_columns;
    for (const auto& c : columns) outer_columns.push_back("ranked." + c.substr(c.find('.') + 1));
    const std::int64_t offset = filter.Offset > 0 ? filter.Offset : 0;
    auto outer = StatementBuilders(database_)()
                     .WithFormat(b::PlaceholderFormat::Question())
                     .Select(outer_columns)
                     .FromSelect(ranked, "ranked")
                     .Where(b::Gt({{"ranked.zv_rank", offset}}));
    if (filter.Limit > 0) outer = outer.Where(b::LtOrEq({{"ranked.zv_rank", offset + filter.Limit}}));
    return outer.OrderBy({"ranked." + owner.substr(owner.find('.') + 1), "ranked.zv_rank"});
  }

  Result<b::SelectBuilder> MatchVuln(b::SelectBuilder select, const std::vector<VulnsFilter>& vulns) const {
    auto sub = DefaultStatementBuilder(*database_, {"version_id"}, kVulnsTable).Where("version_id=" + kTable + ".id");
    for (const auto& v : vulns) {
      auto column = VulnColumn(v.Level);
      if (!column) return Fail(column.error());
      sub = sub.Where(b::GtOrEq({{*column, v.MinCount}}));
    }
    return select.Where(std::make_shared<daos::Exists>(b::Sub(sub)));
  }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
  std::string find_by_lowercase_name_;
  std::string find_by_name_;
  SingleRowStatement latest_;
  SingleRowStatement max_modified_;
  std::string ordinal_shift_;
  TextsByShape filter_texts_;  // FindByFilter's texts by FilterShape
};

}  // namespace

std::unique_ptr<VersionsDao> NewVersionDao(const AppContainer& container) {
  return std::make_unique<VersionsDaoImpl>(container);
}

std::pair<AppendClause, std::vector<std::string>> AppendVersionClauseOnlyJoin(const std::string& table) {
  AppendClause clause;
  clause.Join.push_back(table + " ON " + kTable + ".id = " + table + ".version_id");
  return {clause, {}};
}

Status AppendRows(const zv::Context&, commons::log::Logger&, Rows&& rows,
                  const std::function<Status(std::int64_t, std::unique_ptr<model::records::VersionSubTable>)>& collect,
                  const std::function<std::unique_ptr<model::records::VersionSubTable>()>& new_row) {
  return CollectSubRows<model::records::VersionSubTable>(std::move(rows), collect, new_row, &model::records::VersionSubTable::VersionIdValue);
}

}  // namespace zv::metadata::db::daos::versions
