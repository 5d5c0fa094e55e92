#include "platform/sql/builder/dialect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::platform::sql::builder {
namespace {

using ::testing::ElementsAreArray;

const char* Name(Dialect d) {
  switch (d) {
    case Dialect::kSqlite: return "sqlite";
    case Dialect::kMysql: return "mysql";
    case Dialect::kMariadb: return "mariadb";
    case Dialect::kPostgres: return "postgresql";
    case Dialect::kOracle: return "oracle";
    case Dialect::kMssql: return "mssql";
  }
  return "?";
}

// Pages `select` as the data access code does: render, then normalise.
Statement Paged(Dialect d, const SelectBuilder& select, std::int64_t limit, std::int64_t offset,
                const std::vector<std::string>& columns, const std::string& sort, int sort_only = 0) {
  auto fresh = [d] { return StatementBuilder(FormatFor(d)); };
  auto paged = AddLimitOffsetSort(fresh, d, select, limit, offset, columns, {"md_versions"}, sort, sort_only);
  EXPECT_TRUE(paged.has_value()) << paged.error().Text();
  auto st = paged->ToSql();
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  auto text = NormalizeQuestionMarkQueryForDatabaseType(d, st->text);
  EXPECT_TRUE(text.has_value());
  return Statement{*text, st->args};
}

const std::vector<std::string> kCols = {"md_versions.id", "md_versions.name"};
SelectBuilder Versions() {
  return StatementBuilder().Select(kCols).From("md_versions").Where(Eq({{"md_versions.package_id", 3}}));
}
const char* kInner = "SELECT md_versions.id, md_versions.name FROM md_versions WHERE md_versions.package_id = ";

struct PageCase {
  Dialect d;
  std::int64_t limit, offset;
  std::string sort;
  int sort_only;
  std::vector<std::string> columns;
  std::string text;
  std::vector<Value> args;
};

TEST(DialectTest, PagedSelectGoldenSql) {
  const std::string inner = kInner;
  const std::string sort = "md_versions.name ASC";
  const std::vector<PageCase> cases = {
      {Dialect::kSqlite, 20, 40, sort, 0, kCols, inner + "? ORDER BY md_versions.name ASC LIMIT 20 OFFSET 40", {3}},
      {Dialect::kMysql, 20, 40, sort, 0, kCols, inner + "? ORDER BY md_versions.name ASC LIMIT 20 OFFSET 40", {3}},
      {Dialect::kMariadb, 20, 40, sort, 0, kCols, inner + "? ORDER BY md_versions.name ASC LIMIT 20 OFFSET 40", {3}},
      {Dialect::kPostgres, 20, 40, sort, 0, kCols, inner + "$1 ORDER BY md_versions.name ASC LIMIT 20 OFFSET 40", {3}},
      {Dialect::kPostgres, 0, 40, sort, 0, kCols, inner + "$1 ORDER BY md_versions.name ASC OFFSET 40", {3}},
      {Dialect::kPostgres, 20, -5, sort, 0, kCols, inner + "$1 ORDER BY md_versions.name ASC LIMIT 20", {3}},
      {Dialect::kSqlite, 0, 0, "", 0, kCols, inner + "?", {3}},
      {Dialect::kSqlite, 0, 40, "", 0, kCols, inner + "? LIMIT 9223372036854775807 OFFSET 40", {3}},
      {Dialect::kMariadb, -1, 40, "", 0, kCols, inner + "? LIMIT 9223372036854775807 OFFSET 40", {3}},
      {Dialect::kOracle, 20, 40, sort, 0, kCols,
       "SELECT toplevel.id, toplevel.name FROM (SELECT original.*, rownum rnum FROM (" + inner +
           ":1 ORDER BY md_versions.name ASC) original WHERE rownum <= :2) toplevel WHERE rnum > :3 ORDER BY "
           "toplevel.name ASC",
       {3, 60, 40}},
      {Dialect::kOracle, 20, -3, "", 0, kCols,
       "SELECT toplevel.id, toplevel.name FROM (SELECT original.*, rownum rnum FROM (" + inner +
           ":1) original WHERE rownum <= :2) toplevel WHERE rnum > :3",
       {3, 20, 0}},
      {Dialect::kOracle, 0, 40, sort, 0, kCols, inner + ":1 ORDER BY md_versions.name ASC", {3}},
      {Dialect::kMssql, 20, 40, sort, 0, kCols,
       "SELECT top 20 toplevel.id, toplevel.name FROM (SELECT original.*, ROW_NUMBER() OVER (ORDER BY original.name "
       "ASC) AS rnum FROM (" + inner + "@p1) AS original) AS toplevel WHERE rnum >= @p2 ORDER BY toplevel.name ASC",
       {3, 41}},
      {Dialect::kMssql, 20, 40, "", 0, kCols,
       "SELECT top 20 toplevel.id, toplevel.name FROM (SELECT original.*, ROW_NUMBER() OVER (ORDER BY original.id "
       "ASC) AS rnum FROM (" + inner + "@p1) AS original) AS toplevel WHERE rnum >= @p2 ORDER BY toplevel.id ASC",
       {3, 41}},
      {Dialect::kMssql, 5, -1, sort, 0, kCols,
       "SELECT top 5 toplevel.id, toplevel.name FROM (SELECT original.*, ROW_NUMBER() OVER (ORDER BY original.name "
       "ASC) AS rnum FROM (" + inner + "@p1) AS original) AS toplevel WHERE rnum >= @p2 ORDER BY toplevel.name ASC",
       {3, 1}},
      {Dialect::kMssql, 0, 40, "", 0, kCols, inner + "@p1", {3}},
      {Dialect::kMssql, 0, 40, sort, 0, kCols, inner + "@p1 ORDER BY md_versions.name ASC", {3}},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(std::string(Name(c.d)) + " limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset));
    Statement got = Paged(c.d, Versions(), c.limit, c.offset, c.columns, c.sort, c.sort_only);
    EXPECT_EQ(got.text, c.text);
    EXPECT_THAT(got.args, ElementsAreArray(c.args));
  }
}

TEST(DialectTest, OracleSortOnlyColumnsStayInside) {
  std::vector<std::string> cols = {"md_versions.id", "md_versions.name", "md_versions.created", "md_versions.size"};
  SelectBuilder select = StatementBuilder().Select(cols).From("md_versions");
  Statement got = Paged(Dialect::kOracle, select, 10, 0, cols, "md_versions.created DESC", 2);
  EXPECT_EQ(got.text,
            "SELECT toplevel.id, toplevel.name FROM (SELECT original.*, rownum rnum FROM (SELECT md_versions.id, "
            "md_versions.name, md_versions.created, md_versions.size FROM md_versions ORDER BY md_versions.created "
            "DESC) original WHERE rownum <= :1) toplevel WHERE rnum > :2 ORDER BY toplevel.created DESC");
  EXPECT_EQ(got.text.find(") AS "), std::string::npos);
}

// A version sorted by its package's name: the derived tables hold the
// package's name under an alias of its own, so neither engine meets two
// columns called "name", and the sort names the package's.
TEST(DialectTest, SortOnlyColumnsOfJoinedTablesGetAliasesOfTheirOwn) {
  std::vector<std::string> cols = {"md_versions.id", "md_versions.name", "md_packages.name", "md_packages.pkgid"};
  SelectBuilder select = StatementBuilder()
                             .Select(cols)
                             .From("md_versions")
                             .Join("md_packages ON md_packages.id = md_versions.package_id");
  const std::string sort = "md_packages.name, md_packages.pkgid DESC";
  const std::string inner =
      "SELECT md_versions.id, md_versions.name, md_packages.name AS zv_sort_1, md_packages.pkgid AS zv_sort_2 FROM "
      "md_versions JOIN md_packages ON md_packages.id = md_versions.package_id";
  Statement mssql = Paged(Dialect::kMssql, select, 10, 20, cols, sort, 2);
  EXPECT_EQ(mssql.text,
            "SELECT top 10 toplevel.id, toplevel.name FROM (SELECT original.*, ROW_NUMBER() OVER (ORDER BY "
            "original.zv_sort_1, original.zv_sort_2 DESC) AS rnum FROM (" +
                inner +
                ") AS original) AS toplevel WHERE rnum >= @p1 ORDER BY toplevel.zv_sort_1, toplevel.zv_sort_2 DESC");
  Statement oracle = Paged(Dialect::kOracle, select, 10, 20, cols, sort, 2);
  EXPECT_EQ(oracle.text, "SELECT toplevel.id, toplevel.name FROM (SELECT original.*, rownum rnum FROM (" + inner +
                             " ORDER BY md_packages.name, md_packages.pkgid DESC) original WHERE rownum <= :1) "
                             "toplevel WHERE rnum > :2 ORDER BY toplevel.zv_sort_1, toplevel.zv_sort_2 DESC");
  // Unpaged, the select keeps every column as it is, and says so.
  for (Dialect d : {Dialect::kMssql, Dialect::kOracle}) {
    EXPECT_EQ(Paged(d, select, 0, 0, cols, sort, 2).text.find("zv_sort_"), std::string::npos);
    EXPECT_FALSE(PagingTrimsSortOnlyColumns(d, 0));
    EXPECT_TRUE(PagingTrimsSortOnlyColumns(d, 1));
  }
  EXPECT_FALSE(PagingTrimsSortOnlyColumns(Dialect::kPostgres, 10));
}

TEST(DialectTest, MssqlWithoutSortOrColumnIsRefused) {
  auto fresh = [] { return StatementBuilder(FormatFor(Dialect::kMssql)); };
  auto r = AddLimitOffsetSort(fresh, Dialect::kMssql, StatementBuilder().Select({"1"}).From("t"), 5, 0, {}, {"t"}, "", 0);
  EXPECT_FALSE(r.has_value());
}

TEST(DialectTest, KeepOnlyColumnsFromOriginalFrom) {
  EXPECT_THAT(KeepOnlyColumnsFromOriginalFrom({"name", "md_versions.id", "other.x", "md_versions_x.y", "md_files.z"},
                                              {"md_versions", "md_files"}, "toplevel"),
              ElementsAreArray({"toplevel.name", "toplevel.id", "toplevel.z"}));
  // Only the qualifier is replaced, not a later occurrence of the table name.
  EXPECT_THAT(KeepOnlyColumnsFromOriginalFrom({"t.t"}, {"t"}, "a"), ElementsAreArray({"a.t"}));
}

TEST(DialectTest, RequalifySort) {
  EXPECT_EQ(RequalifySort("md_versions.name ASC, md_versions.id DESC", "toplevel"), "toplevel.name ASC, md_versions.id DESC");
  EXPECT_EQ(RequalifySort("name ASC", "toplevel"), "name ASC");
}

TEST(DialectTest, NormalizePlaceholders) {
  struct Case {
    Dialect d;
    const char* in;
    const char* out;
  };
  const char* q = "SELECT a FROM t WHERE b = ? AND c = ??";
  const Case cases[] = {
      {Dialect::kPostgres, q, "SELECT a FROM t WHERE b = $1 AND c = ?"},
      {Dialect::kMssql, q, "SELECT a FROM t WHERE b = @p1 AND c = ?"},
      {Dialect::kOracle, q, "SELECT a FROM t WHERE b = :1 AND c = ?"},
      {Dialect::kSqlite, q, q},
      {Dialect::kMysql, q, q},
      {Dialect::kMariadb, q, q},
      {Dialect::kOracle, "SELECT COUNT(x) AS n FROM (SELECT 1 FROM t) AS o", "SELECT COUNT(x) n FROM (SELECT 1 FROM t) o"},
      {Dialect::kPostgres, "SELECT COUNT(x) AS n FROM (SELECT 1 FROM t) AS o", "SELECT COUNT(x) AS n FROM (SELECT 1 FROM t) AS o"},
      {Dialect::kOracle, "(a) AS ) AS b", "(a) ) b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(Name(c.d)) + ": " + c.in);
    auto got = NormalizeQuestionMarkQueryForDatabaseType(c.d, c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.out);
  }
}

TEST(DialectTest, ConvertArgsTypesMarksTextOnSqlServerOnly) {
  std::vector<Value> args = {Value("abc"), Value(7), Value(nullptr), Value(Bytes{"b"})};
  auto mssql = ConvertArgsTypes(Dialect::kMssql, args);
  ASSERT_EQ(mssql.size(), 4u);
  EXPECT_TRUE(mssql[0].varchar());
  EXPECT_EQ(mssql[0].text(), "abc");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(mssql[i].varchar());
  EXPECT_EQ(mssql[1], Value(7));
  for (Dialect d : {Dialect::kSqlite, Dialect::kMysql, Dialect::kMariadb, Dialect::kPostgres, Dialect::kOracle}) {
    SCOPED_TRACE(Name(d));
    auto same = ConvertArgsTypes(d, args);
    ASSERT_EQ(same.size(), 4u);
    EXPECT_FALSE(same[0].varchar());
  }
}

}  // namespace
}  // namespace zv::platform::sql::builder
