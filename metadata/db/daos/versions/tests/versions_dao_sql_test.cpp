// The SQL the version DAO sends, per dialect, through a bearer that
// connects to nothing and records every call.
#include <gtest/gtest.h>

#include "metadata/base/db/database_bearer.h"
#include "metadata/db/daos/testing/dao_harness.h"
#include "metadata/db/daos/versions/versions_dao.h"

namespace zv::metadata::db::daos::versions {
namespace {

using base::db::NewOfflineDatabaseBearer;

struct Offline : testing::DaoHarness<VersionsDao> {
  explicit Offline(Dialect d) : DaoHarness(NewOfflineDatabaseBearer(d), NewVersionDao) {}
  std::string Last() { return DaoHarness::Last().text; }
};

const char* kCols =
    "id, package_id, name, lowercase_name, created, ordinal, min_write_level, version_size, modified, "
    "base_model_complete";
const char* kPrefixed =
    "md_versions.id, md_versions.package_id, md_versions.name, md_versions.lowercase_name, md_versions.created, "
    "md_versions.ordinal, md_versions.min_write_level, md_versions.version_size, md_versions.modified, "
    "md_versions.base_model_complete";

std::string Sub(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Cols(std::string text) {
  text = Sub(std::move(text), "<T>", Sub(std::string("toplevel.") + kCols, ", ", ", toplevel."));
  return Sub(Sub(Sub(std::move(text), "<P>", kPrefixed), "<C>", kCols), "<I>", Sub(kCols, ", ", ","));
}

VersionSearchFilter FullFilter() {
  VersionSearchFilter f;
  f.NamePattern = "1.*";
  f.SizeMin = 5;
  f.Licenses = ListFilter{.Patterns = std::vector<std::string>{"apache*"}};
  f.Properties = std::map<std::string, std::string>{{"os", "lin*"}};
  f.Tags = ListFilter{.Empty = true};
  f.Vulnerabilities = std::vector<VulnsFilter>{{VulnLevel::kHigh, 1}, {VulnLevel::kMedium, 5}};
  f.OrderByField = "name";
  f.OrderByDirection = "DESC";
  f.Limit = 10;
  f.Offset = 20;
  return f;
}

const char* kFilterWhere =
    "name LIKE ? ESCAPE '^' AND version_size >= ? AND "
    "EXISTS(SELECT * FROM md_ver_licenses WHERE version_id = md_versions.id AND LOWER(name) LIKE ? ESCAPE '^') AND "
    "EXISTS(SELECT * FROM md_ver_user_properties WHERE version_id = md_versions.id AND LOWER(name) LIKE ? ESCAPE "
    "'^' AND LOWER(value) LIKE ? ESCAPE '^') AND "
    "NOT(EXISTS(SELECT * FROM md_ver_tags WHERE version_id = md_versions.id)) AND "
    "EXISTS(SELECT version_id FROM md_ver_vulns_sum WHERE version_id=md_versions.id AND high >= ? AND medium >= ?)";

TEST(VersionsDaoSqlTest, StatementsPerDialect) {
  struct Case {
    Dialect dialect;
    const char* insert;
    const char* by_name;
    const char* by_lower_name;
    const char* latest;
    const char* shift;
    const char* search;  // with "?" still: the dialect's numbering is checked below
  };
  const Case cases[] = {
      {Dialect::kSqlite, "INSERT INTO md_versions (<I>) VALUES (?,?,?,?,?,?,?,?,?,?)",
       "SELECT <C> FROM md_versions WHERE name = ?", "SELECT <C> FROM md_versions WHERE lowercase_name LIKE ?",
       "SELECT <C> FROM md_versions WHERE package_id = ? ORDER BY ordinal DESC LIMIT 1",
       "UPDATE md_versions SET ordinal = ordinal + ? WHERE ordinal < ? AND ordinal >= ? AND package_id = ?",
       "SELECT <P> FROM md_versions WHERE <W> ORDER BY name DESC LIMIT 10 OFFSET 20"},
      {Dialect::kPostgres, "INSERT INTO md_versions (<I>) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)",
       "SELECT <C> FROM md_versions WHERE name = $1", "SELECT <C> FROM md_versions WHERE lowercase_name LIKE $1",
       "SELECT <C> FROM md_versions WHERE package_id = $1 ORDER BY ordinal DESC LIMIT 1",
       "UPDATE md_versions SET ordinal = ordinal + $1 WHERE ordinal < $2 AND ordinal >= $3 AND package_id = $4",
       "SELECT <P> FROM md_versions WHERE <W> ORDER BY name DESC LIMIT 10 OFFSET 20"},
      {Dialect::kOracle, "INSERT INTO md_versions (<I>) VALUES (:1,:2,:3,:4,:5,:6,:7,:8,:9,:10)",
       "SELECT <C> FROM md_versions WHERE name = :1", "SELECT <C> FROM md_versions WHERE lowercase_name LIKE :1",
       "", "UPDATE md_versions SET ordinal = ordinal + :1 WHERE ordinal < :2 AND ordinal >= :3 AND package_id = :4",
       ""},
      {Dialect::kMssql, "INSERT INTO md_versions (<I>) VALUES (@p1,@p2,@p3,@p4,@p5,@p6,@p7,@p8,@p9,@p10)",
       "SELECT <C> FROM md_versions WHERE name = @p1", "SELECT <C> FROM md_versions WHERE lowercase_name LIKE @p1",
       "", "UPDATE md_versions SET ordinal = ordinal + @p1 WHERE ordinal < @p2 AND ordinal >= @p3 AND package_id = @p4",
       ""},
  };
  auto ctx = zv::Context::Background();
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // MySQL and MariaDB write as SQLite does.
  for (auto d : {Dialect::kMysql, Dialect::kMariadb}) {
    all.push_back(cases[0]);
    all.back().dialect = d;
  }
  for (const auto& c : all) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    Offline o(c.dialect);
    std::vector<MetadataVersion> row(1);
    (void)o.dao->Create(ctx, row);
    EXPECT_EQ(o.Last(), Cols(c.insert));
    (void)o.dao->FindByName(ctx, "Ab", true);
    EXPECT_EQ(o.Last(), Cols(c.by_name));
    (void)o.dao->FindByName(ctx, "Ab", false);
    EXPECT_EQ(o.Last(), Cols(c.by_lower_name));
    EXPECT_EQ(o.recording->Calls().size(), 0u);
    (void)o.dao->FindLatest(ctx, 42);
    auto latest = o.recording->Calls();
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].args.front(), Value(42));
    if (*c.latest) {
      EXPECT_EQ(latest[0].text, Cols(c.latest));
    }
    o.recording->Reset();
    (void)o.dao->ForwardOrdinalAfter(ctx, 7, 500, 600, 1);
    auto shift = o.recording->Calls();
    ASSERT_EQ(shift.size(), 1u);
    EXPECT_EQ(shift[0].text, c.shift);
    EXPECT_EQ(shift[0].args, (std::vector<Value>{Value(1), Value(600), Value(500), Value(7)}));
    o.recording->Reset();
    (void)o.dao->FindByFilter(ctx, FullFilter());
    auto search = o.recording->Calls();
    ASSERT_EQ(search.size(), 1u);
    if (*c.search) {
      auto want = platform::sql::builder::NormalizeQuestionMarkQueryForDatabaseType(
          c.dialect, Cols(Sub(c.search, "<W>", kFilterWhere)));
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(search[0].text, *want);
    }
    EXPECT_EQ(search[0].args.size(), 7u + (c.dialect == Dialect::kOracle ? 2u : c.dialect == Dialect::kMssql ? 1u : 0u));
  }
}

// The paged forms of SQL Server and Oracle wrap the search, and the kept
// single-row statements, in numbered outer selects.
TEST(VersionsDaoSqlTest, PagingOfSqlServerAndOracle) {
  auto ctx = zv::Context::Background();
  {
    Offline o(Dialect::kMssql);
    (void)o.dao->FindLatest(ctx, 3);
    EXPECT_EQ(o.Last(), Cols("SELECT top 1 <T> FROM (SELECT original.*, ROW_NUMBER() "
                             "OVER (ORDER BY ordinal DESC) AS rnum FROM (SELECT <C> FROM md_versions WHERE "
                             "package_id = @p1) AS original) AS toplevel WHERE rnum >= @p2 ORDER BY ordinal DESC"));
  }
  {
    Offline o(Dialect::kOracle);
    (void)o.dao->FindLatest(ctx, 3);
    EXPECT_EQ(o.Last(), Cols("SELECT <T> FROM (SELECT original.*, rownum rnum FROM (SELECT <C> FROM md_versions WHERE "
                             "package_id = :1 ORDER BY ordinal DESC) original WHERE rownum <= :2) toplevel WHERE "
                             "rnum > :3 ORDER BY ordinal DESC"));
  }
  struct Case {
    Dialect dialect;
    const char* want;
  };
  const Case cases[] = {
      {Dialect::kMssql,
       "SELECT top 10 <T> FROM (SELECT original.*, ROW_NUMBER() OVER (ORDER BY original.id ASC) AS rnum FROM (SELECT "
       "<P> FROM md_versions) AS original) AS toplevel WHERE rnum >= @p1 ORDER BY toplevel.id ASC"},
      {Dialect::kOracle,
       "SELECT <T> FROM (SELECT original.*, rownum rnum FROM (SELECT <P> FROM md_versions) original WHERE rownum <= "
       ":1) toplevel WHERE rnum > :2"},
  };
  for (const auto& c : cases) {
    Offline o(c.dialect);
    VersionSearchFilter f;
    f.Limit = 10;
    f.Offset = 20;
    (void)o.dao->FindByFilter(ctx, f);
    EXPECT_EQ(o.Last(), Cols(c.want));
  }
}

// FindByFilter keeps the text of a filter of plain conditions by its
// shape: each filter, whatever was searched before it, sends the text and
// arguments a fresh DAO sends for it, so filters of other shapes (other
// conditions, paging or order) never share a text, and a filter of the
// same shape shares it with its own arguments.
TEST(VersionsDaoSqlTest, FilterTextsByShape) {
  auto ctx = zv::Context::Background();
  auto at = [](long long ms) { return util::jobs::Time(std::chrono::milliseconds(ms)); };
  struct Case {
    const char* name;
    VersionSearchFilter filter;
    bool same_text_as_previous = false;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"name", {.NamePattern = "1.*"}},
      {"other name", {.NamePattern = "a?b^c%"}, true},
      {"created from", {.CreatedMin = at(1000)}},
      {"created to", {.CreatedMax = at(1000)}},
      {"created between", {.CreatedMin = at(1000), .CreatedMax = at(2000)}},
      {"size from", {.SizeMin = 5}},
      {"size to", {.SizeMax = 5}},
      {"every plain condition",
       {.NamePattern = "x", .CreatedMin = at(1), .CreatedMax = at(2), .SizeMin = 3, .SizeMax = 4}},
      {"limit", {.NamePattern = "x", .Limit = 50}},
      {"other limit", {.NamePattern = "x", .Limit = 51}},
      {"offset", {.NamePattern = "x", .Offset = 5}},
      {"limit and offset", {.NamePattern = "x", .Limit = 50, .Offset = 5}},
      {"order", {.OrderByField = "name", .OrderByDirection = "ASC"}},
      {"other direction", {.OrderByField = "name", .OrderByDirection = "DESC"}},
      {"other order", {.OrderByField = "created", .OrderByDirection = "ASC"}},
      {"order and paging", {.OrderByField = "created", .OrderByDirection = "ASC", .Limit = 50, .Offset = 5}},
      {"tags", {.NamePattern = "x", .Tags = ListFilter{.Patterns = std::vector<std::string>{"a*"}}}},
      {"other tags", {.NamePattern = "x", .Tags = ListFilter{.Patterns = std::vector<std::string>{"a*", "b"}}}},
  };
  for (Dialect d : {Dialect::kSqlite, Dialect::kPostgres, Dialect::kMysql, Dialect::kOracle, Dialect::kMssql}) {
    SCOPED_TRACE(static_cast<int>(d));
    std::vector<testing::RecordingDatabaseBearer::Call> want;
    for (const auto& c : cases) {
      Offline fresh(d);
      (void)fresh.dao->FindByFilter(ctx, c.filter);
      want.push_back(fresh.DaoHarness::Last());
    }
    // Oracle and SQL Server page through arguments: texts of other paging may match.
    for (std::size_t i = 1; i < want.size() && d != Dialect::kOracle && d != Dialect::kMssql; ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(want[i].text == want[i - 1].text, cases[i].same_text_as_previous);
    }
    Offline shared(d);
    const std::size_t n = std::size(cases);
    for (std::size_t k = 0; k < 2 * n; ++k) {
      const std::size_t i = k < n ? k : 2 * n - 1 - k;  // forwards, then backwards
      SCOPED_TRACE(cases[i].name);
      (void)shared.dao->FindByFilter(ctx, cases[i].filter);
      auto got = shared.DaoHarness::Last();
      EXPECT_EQ(got.text, want[i].text);
      EXPECT_EQ(got.args, want[i].args);
    }
  }
}

TEST(VersionsDaoSqlTest, SearchRefusesUnlistedOrderAndLevels) {
  auto ctx = zv::Context::Background();
  struct Case {
    const char* name;
    std::string field, direction;
    int level;
  };
  const Case cases[] = {
      {"column not allowed", "lowercase_name", "ASC", 0},
      {"injected column", "name; DROP TABLE md_versions", "ASC", 0},
      {"direction not allowed", "name", "ASC, id", 0},
      {"lower-case direction", "created", "desc", 0},
      {"level above", "", "", 6},
      {"level below", "", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Offline o(Dialect::kPostgres);
    VersionSearchFilter f;
    f.OrderByField = c.field;
    f.OrderByDirection = c.direction;
    f.Vulnerabilities = std::vector<VulnsFilter>{{static_cast<VulnLevel>(c.level), 1}};
    auto got = o.dao->FindByFilter(ctx, f);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().As<InvalidClauseError>(), nullptr);
    auto by_packages = o.dao->FindByPackagesIds(ctx, &f, {1});
    ASSERT_FALSE(by_packages.has_value());
    EXPECT_NE(by_packages.error().As<InvalidClauseError>(), nullptr);
    EXPECT_TRUE(o.recording->Calls().empty());
  }
}

TEST(VersionsDaoSqlTest, BatchShapesAndCounts) {
  auto ctx = zv::Context::Background();
  Offline o(Dialect::kPostgres);
  (void)o.dao->FindById(ctx, {});
  (void)o.dao->FindByPackagesIds(ctx, nullptr, {});
  (void)o.dao->FindByFileIds(ctx, nullptr, {});
  (void)o.dao->CountVersions(ctx, 2, {});
  EXPECT_TRUE(o.recording->Calls().empty());

  (void)o.dao->FindById(ctx, {5, 5, 7});
  EXPECT_EQ(o.Last(), Cols("SELECT <C> FROM md_versions WHERE id IN ($1,$2)"));

  (void)o.dao->CountVersions(ctx, 1, {3, 4});
  EXPECT_EQ(o.Last(),
            "SELECT md_versions.package_id, COUNT(md_versions.id) AS versions_count FROM md_versions LEFT JOIN "
            "md_packages ON md_versions.package_id = md_packages.id WHERE (md_versions.package_id IN ($1,$2) AND "
            "md_versions.base_model_complete = $3) GROUP BY md_versions.package_id");
  (void)o.dao->CountVersions(ctx, 2, {3, 4});
  EXPECT_EQ(o.Last(),
            "SELECT md_versions.package_id, COUNT(md_versions.id) AS versions_count FROM md_versions LEFT JOIN "
            "md_packages ON md_versions.package_id = md_packages.id WHERE md_versions.package_id IN ($1,$2) "
            "GROUP BY md_versions.package_id");

  (void)o.dao->FindByFileIds(ctx, nullptr, {1, 2});
  EXPECT_EQ(o.Last(), Cols("SELECT <P>, file_id FROM md_versions JOIN md_files_versions ON md_versions.id = "
                           "md_files_versions.version_id WHERE file_id IN ($1,$2)"));

  (void)o.dao->FindByNamesAndPackageId(ctx, 9, {"1.0", "2.0"});
  EXPECT_EQ(o.Last(), Cols("SELECT <C> FROM md_versions WHERE (package_id = $1 AND name IN ($2,$3))"));

  std::vector<std::int64_t> many;
  for (std::int64_t i = 1; i <= 201; ++i) many.push_back(i);
  (void)o.dao->FindById(ctx, many);
  auto calls = o.recording->Calls();
  o.recording->Reset();
  ASSERT_EQ(calls.size(), 1u);  // the first batch fails offline and ends the run
  EXPECT_EQ(calls[0].args.size(), 200u);

  MetadataVersion row;
  row.Modified = 9;
  (void)o.dao->Update(ctx, 4, row);
  auto update = o.Last();
  EXPECT_NE(update.find("modified = (SELECT LEAST(modified, $"), std::string::npos) << update;
  EXPECT_EQ(update.find("created"), std::string::npos) << update;
}

TEST(VersionsDaoSqlTest, ClausesOfTheVersionTable) {
  Offline o(Dialect::kSqlite);
  FieldCriteria values = {{"name", Operand("1.0")}, {"no_such_column", Operand(1)},
                          {"base_model_complete", Operand(true)}};
  auto [clause, names] = o.dao->AppendClause(&values);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "base_model_complete"}));
  ASSERT_EQ(clause.Where.size(), 2u);
  EXPECT_TRUE(clause.Where.contains("md_versions.name"));
  EXPECT_EQ(clause.Where.at("md_versions.base_model_complete").at(0).at(kEqKey).integer(), 1);
  EXPECT_TRUE(clause.Join.empty());

  auto [none, no_names] = o.dao->AppendClause(nullptr);
  EXPECT_TRUE(none.Where.empty());
  EXPECT_TRUE(no_names.empty());

  auto [join, join_names] = AppendVersionClauseOnlyJoin("md_ver_tags");
  EXPECT_EQ(join.Join, std::vector<std::string>{"md_ver_tags ON md_versions.id = md_ver_tags.version_id"});
  EXPECT_TRUE(join.Where.empty() && join.Sort.empty() && join_names.empty());
  EXPECT_EQ(o.loggers->Names(), std::vector<std::string>{"md_versions"});
}

}  // namespace
}  // namespace zv::metadata::db::daos::versions
