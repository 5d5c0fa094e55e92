#include "metadata/db/daos/packages/packages_dao.h"

#include <array>

#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/search.h"
#include "metadata/db/daos/statements.h"
#include "metadata/util/collections/collections.h"
#include "platform/encoding/lower.h"
#include "platform/sql/builder/dialect.h"
#include "platform/strings/strings.h"

namespace zv::metadata::db::daos::packages {
namespace {

namespace b = platform::sql::builder;
using base::db::DatabaseBearer;

const std::string kTable = "md_packages";
const std::string kVersionsTable = "md_versions";
const std::string kLicensesTable = "md_pkg_licenses";
const std::string kTagsTable = "md_pkg_tags";
const std::string kPropertiesTable = "md_pkg_user_properties";

const std::vector<std::string>& Columns() { return MetadataPackage::ColumnList(); }

const std::vector<std::string>& PackageColumnsWithPrefix() {
  static const std::vector<std::string> columns = QualifiedColumns(kTable, Columns());
  return columns;
}

// The order columns a search may name: they reach ORDER BY as text.
constexpr std::string_view kOrderColumns[] = {"name",       "created",
                                              "vcs_url",    "modified",
                                              "issues_url", "trimmed_description",
                                              "package_type", "latest_version_name"};

// The sub-tables' tie to the searched row.
const std::string& Owner() {
  static const std::string owner = "package_id = " + kTable + ".id";
  return owner;
}

Result<std::vector<MetadataPackage>> ProcessFindResults(Result<Rows> rows, int extra_columns) {
  if (!rows) return Fail(rows.error());
  auto out = model::records::ScanAll<MetadataPackage>(std::move(*rows), extra_columns);
  if (!out) return Fail(out.error());
  return std::move(*out);
}

class PackagesDaoImpl final : public PackagesDao {
 public:
  explicit PackagesDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kTable)) {
    const auto& ctx = container.Ctx();
    insert_ = BuildInsertStatement(ctx, *database_, *log_, kTable, Columns());
    find_by_lowercase_name_ = BuildFindColumnLike(ctx, *database_, *log_, kTable, "lowercase_name", Columns());
    auto latest = BuildFindByColumn(*database_, kTable, "pkgid", {"latest_version_name", "respects_semver"}, {});
    if (!latest) {
      log_->Panicfc(ctx, "Could not create find latest version by pkgid query %+v", latest.error());
      throw commons::log::Panic("Could not create find latest version by pkgid query");
    }
    latest_version_ = *latest;
    lock_ = BuildLock(ctx);
    find_by_name_ = MustBuildFindByColumn(ctx, *database_, *log_, kTable, "name", Columns(), {});
    count_ = BuildCount(ctx, *database_, *log_, kTable, "pkgid");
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

  Result<std::int64_t> CountPackages(const zv::Context& ctx) override {
    auto rows = database_->ExecuteQuery(ctx, count_, {});
    if (!rows) return Fail(rows.error());
    std::int64_t count = 0;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      std::array<model::records::ScanTarget, 1> targets = {&count};
      if (auto st = model::records::ScanRow((*rows)[i], targets); !st) return Fail(st.error());
    }
    return count;
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<MetadataPackage>& rows) override {
    return daos::Create(ctx, *database_, insert_, rows);
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return daos::Delete(ctx, *database_, kTable, "id", ids);
  }

  Result<std::vector<MetadataPackage>> FindByFilter(const zv::Context& ctx,
                                                    const PackageSearchFilter& filter) override {
    auto select = AddFilter(DefaultStatementBuilder(*database_, PackageColumnsWithPrefix(), kTable), filter);
    if (!select) return Fail(select.error());
    return ProcessFindResults(ExecuteQuery(ctx, *database_, *select), 0);
  }

  Result<std::map<std::int64_t, MetadataPackage>> FindById(const zv::Context& ctx,
                                                           const std::vector<std::int64_t>& ids) override {
    // Repeated ids are sent as given; each row lands in the map once.
    std::map<std::int64_t, MetadataPackage> out;
    auto st = ForEachBatch<std::int64_t>(ids, [&](std::span<const std::int64_t> batch) -> Status {
      std::vector<std::int64_t> list(batch.begin(), batch.end());
      auto text = BuildFindById(*database_, kTable, Columns(), list);
      if (!text) return Fail(text.error());
      auto args = Int64ToInterfaces(batch);
      auto rows = ProcessFindResults(database_->ExecuteQuery(ctx, *text, args), 0);
      if (!rows) return Fail(rows.error());
      for (auto& p : *rows) out.insert_or_assign(p.Id, std::move(p));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::vector<MetadataPackage>> FindByName(const zv::Context& ctx, const std::string& name,
                                                  bool exact) override {
    log_->Debugfc(ctx, "Selecting package with name %s", name);
    if (exact) {
      std::array<Value, 1> args = {Value(name)};
      return ProcessFindResults(database_->ExecuteQuery(ctx, find_by_name_, args), 0);
    }
    std::array<Value, 1> args = {Value("%" + platform::encoding::ToLower(name) + "%")};
    return ProcessFindResults(database_->ExecuteQuery(ctx, find_by_lowercase_name_, args), 0);
  }

  Result<std::vector<MetadataPackage>> FindByQuery(const zv::Context& ctx, DbQuery& query) override {
    log_->Debugfc(ctx, "Selecting package with params joins: %v where: %v", DescribeJoins(query), DescribeWhere(query));
    query.TableName = kTable;
    query.Projection = PackageColumnsWithPrefix();
    int added = AppendSortColumnsToProjectionColumns(query, kTable + ".");
    auto rows = BuildAndExecuteQuery(ctx, *database_, query, added);
    // The nested paging forms leave the sort-only columns out of their rows.
    if (b::PagingTrimsSortOnlyColumns(database_->DbType(), query.Limit)) added = 0;
    return ProcessFindResults(std::move(rows), added);
  }

  Result<std::pair<std::string, bool>> LatestVersionNameByPkgid(const zv::Context& ctx,
                                                                const std::string& pkgid) override {
    std::array<Value, 1> args = {Value(pkgid)};
    auto rows = database_->ExecuteQuery(ctx, latest_version_, args);
    if (!rows) return Fail(rows.error());
    if (rows->size() > 1) {
      return Fail(Error("Data inconsistency: found more than one package with pkgid " + pkgid));
    }
    if (rows->empty()) return std::pair<std::string, bool>("", false);
    std::optional<std::string> name;
    Value semver;
    std::array<model::records::ScanTarget, 2> targets = {&name, &semver};
    if (auto st = model::records::ScanRow((*rows)[0], targets); !st) return Fail(st.error());
    return std::pair<std::string, bool>(name.value_or(""), model::records::ToBool(semver));
  }

  Status LockById(const zv::Context& ctx, std::int64_t id) override {
    if (lock_.empty()) return Ok();
    std::array<Value, 1> args = {Value(id)};
    auto rows = database_->ExecuteQuery(ctx, lock_, args);
    if (!rows) return Fail(rows.error());
    return Ok();
  }

  Result<std::map<std::string, MetadataPackage>> MetadataPackageByPkgid(
      const zv::Context& ctx, const std::vector<std::string>& pkgids) override {
    std::map<std::string, MetadataPackage> out;
    static ListLookupTexts texts;  // by batch length
    auto st = ForEachBatch<std::string>(pkgids, [&](std::span<const std::string> batch) -> Status {
      auto args = StringToInterfaces(batch);
      auto text = texts.Get(database_->DbType(), kTable, "pkgid", batch.size(), [&] {
        return RenderedText(*database_, DefaultStatementBuilder(*database_, PackageColumnsWithPrefix(), kTable)
                                            .Where(b::Eq({{kTable + ".pkgid", args}})));
      });
      if (!text) return Fail(text.error());
      auto rows = ProcessFindResults(database_->ExecuteQuery(ctx, **text, args), 0);
      if (!rows) return Fail(rows.error());
      for (auto& p : *rows) {
        auto key = p.Pkgid;
        out.insert_or_assign(std::move(key), std::move(p));
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::map<std::int64_t, std::string>> PkgidById(const zv::Context& ctx,
                                                        const std::vector<std::int64_t>& ids) override {
    std::map<std::int64_t, std::string> out;
    auto distinct = util::collections::DistinctInt64(ids);
    static ListLookupTexts texts;  // by batch length
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto args = Int64ToInterfaces(batch);
      auto text = texts.Get(database_->DbType(), kTable, "id", batch.size(), [&] {
        return RenderedText(*database_, DefaultStatementBuilder(*database_, {kTable + ".id", "pkgid"}, kTable)
                                            .Where(b::Eq({{kTable + ".id", args}})));
      });
      if (!text) return Fail(text.error());
      auto rows = database_->ExecuteQuery(ctx, **text, args);
      if (!rows) return Fail(rows.error());
      for (std::size_t i = 0; i < rows->size(); ++i) {
        std::int64_t id = 0;
        std::string pkgid;
        std::array<model::records::ScanTarget, 2> targets = {&id, &pkgid};
        if (auto scanned = model::records::ScanRow((*rows)[i], targets); !scanned) return scanned;
        out[id] = std::move(pkgid);
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  WriteOutcome Update(const zv::Context& ctx, std::int64_t id, const MetadataPackage& row) override {
    auto values = row.ValuesMap();
    values.erase("created");
    values.erase("modified");
    auto set = ToColumnMap(values);
    set["modified"] = GreatestExpr(database_->DbType(), "modified", row.Modified);
    auto stmt = BuildUpdateStatement(*database_, kTable, id, set);
    if (!stmt) return {false, Fail(stmt.error())};
    auto n = database_->ExecuteStatement(ctx, stmt->text, stmt->args);
    if (!n) return {false, Fail(n.error())};
    return {*n > 0, Ok()};
  }

  WriteOutcome UpdateByLatestVersionName(const zv::Context& ctx, std::int64_t id, const std::string& expected,
                                         const MetadataPackage& row) override {
    auto values = row.ValuesMap();
    values.erase("created");
    b::SqlizerPtr guard = expected.empty() ? b::Expr("latest_version_name IS NULL")
                                           : b::Eq({{"latest_version_name", Value(expected)}});
    auto stmt = database_->GetStmtBuilder()
                    .Update(kTable)
                    .SetMap(ToColumnMap(values))
                    .Where(b::And({b::Eq({{"id", Value(static_cast<long long>(id))}}), guard}))
                    .ToSql();
    if (!stmt) return {false, Fail(stmt.error())};
    auto n = database_->ExecuteStatement(ctx, stmt->text, stmt->args);
    if (!n) return {false, Fail(n.error())};
    return {*n > 0, Ok()};
  }

 private:
  // The row lock of LockById in the dialect's form; empty on SQLite.
  std::string BuildLock(const zv::Context& ctx) {
    const auto dialect = database_->DbType();
    if (dialect == Dialect::kSqlite) return "";
    const bool mssql = dialect == Dialect::kMssql;
    auto stmt = database_->GetStmtBuilder()
                    .Select({"id"})
                    .From(mssql ? kTable + " WITH (UPDLOCK, ROWLOCK)" : kTable)
                    .Where(b::Eq({{"id", Value(std::int64_t{0})}}))
                    .ToSql();
    if (!stmt) {
      log_->Panicfc(ctx, "Could not create package lock query %+v", stmt.error());
      throw commons::log::Panic("Could not create package lock query");
    }
    return mssql ? stmt->text : stmt->text + " FOR UPDATE";
  }

  // The filter's conditions, order and paging added to `select`.
  Result<b::SelectBuilder> AddFilter(b::SelectBuilder select, const PackageSearchFilter& filter) const {
    if (!filter.OrderByField.empty()) {
      if (auto st = CheckSearchOrder(filter.OrderByField, filter.OrderByDirection, kOrderColumns); !st) {
        return Fail(st.error());
      }
    }
    auto dialect = database_->DbType();
    auto like = [&](const std::string& column, const std::string& pattern) {
      return std::make_shared<LikeEscaped>(
          std::map<std::string, Operand>{{column, Operand(ConvertInputTextFilterToSql(pattern, dialect))}});
    };
    if (filter.NamePattern) select = select.Where(like("name", *filter.NamePattern));
    if (filter.PackageTypeIn) {
      std::vector<Value> types;
      for (const auto& t : *filter.PackageTypeIn) types.emplace_back(platform::encoding::ToLower(t));
      select = select.Where(b::Eq({{"package_type", b::Arg(types)}}));
    }
    if (filter.CreatedMin) select = select.Where(b::GtOrEq({{"created", util::jobs::UnixMillis(*filter.CreatedMin)}}));
    if (filter.CreatedMax) select = select.Where(b::LtOrEq({{"created", util::jobs::UnixMillis(*filter.CreatedMax)}}));
    if (filter.ModifiedMin) {
      select = select.Where(b::GtOrEq({{"modified", util::jobs::UnixMillis(*filter.ModifiedMin)}}));
    }
    if (filter.ModifiedMax) {
      select = select.Where(b::LtOrEq({{"modified", util::jobs::UnixMillis(*filter.ModifiedMax)}}));
    }
    if (filter.LatestVersionPattern) select = select.Where(like("latest_version_name", *filter.LatestVersionPattern));
    if (filter.VersionCountMin) select = select.Where(VersionCount(">=", *filter.VersionCountMin));
    if (filter.VersionCountMax) select = select.Where(VersionCount("<=", *filter.VersionCountMax));
    if (filter.Tags) select = MatchCollection(*database_, select, *filter.Tags, Owner(), kTagsTable, "value");
    if (filter.Properties) {
      select = MatchNameValuePatterns(*database_, select, *filter.Properties, Owner(), kPropertiesTable);
    }
    if (filter.Licenses) {
      select = MatchCollection(*database_, select, *filter.Licenses, Owner(), kLicensesTable, "name");
    }
    std::string sort;
    if (!filter.OrderByField.empty()) sort = filter.OrderByField + " " + filter.OrderByDirection;
    return b::AddLimitOffsetSort(StatementBuilders(database_), dialect, select, filter.Limit, filter.Offset,
                                 PackageColumnsWithPrefix(),                                 {kTable}, sort, 0);
  }

  // The package has complete versions and their number compares with `bound`.
  static b::SqlizerPtr VersionCount(const std::string& op, std::int32_t bound) {
    return b::Expr("EXISTS (SELECT COUNT(*), package_id FROM " + kVersionsTable + " WHERE package_id = " + kTable +
                       ".id AND base_model_complete=? GROUP BY package_id HAVING COUNT(*) " + op + " ?)",
                   {b::Arg(std::int64_t{1}), b::Arg(std::int64_t{bound})});
  }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
  std::string find_by_lowercase_name_;
  std::string latest_version_;
  std::string lock_;  // empty on SQLite
  std::string find_by_name_;
  std::string count_;
};

}  // namespace

std::unique_ptr<PackagesDao> NewPackageDao(const AppContainer& container) {
  return std::make_unique<PackagesDaoImpl>(container);
}

std::pair<AppendClause, std::vector<std::string>> AppendPackageClauseOnlyJoin(const std::string& table) {
  AppendClause clause;
  clause.Join.push_back(table + " ON " + kTable + ".id = " + table + ".package_id");
  return {clause, {}};
}

Status AppendRows(const zv::Context&, commons::log::Logger&, Rows&& rows,
                  const std::function<Status(std::int64_t, std::unique_ptr<model::records::PackageSubTable>)>& collect,
                  const std::function<std::unique_ptr<model::records::PackageSubTable>()>& new_row) {
  return CollectSubRows<model::records::PackageSubTable>(std::move(rows), collect, new_row, &model::records::PackageSubTable::PackageIdValue);
}

}  // namespace zv::metadata::db::daos::packages
