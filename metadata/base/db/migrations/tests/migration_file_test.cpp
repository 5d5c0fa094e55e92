#include "metadata/base/db/migrations/migration_file.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "golden.h"
#include "metadata/base/assets.h"

namespace zv::metadata::base::db::migrations {
namespace {

using model::DatabaseType;
using Statements = std::vector<std::string>;

struct ParseCase {
  std::string name;
  std::string text;
  Statements up;
  Statements down;
};

TEST(ParseMigrationTest, Statements) {
  const ParseCase cases[] = {
      {"comment before the section and inside it",
       "-- a table\n-- +migrate Up\n-- the table\nCREATE TABLE t (a INT);\n",
       {"CREATE TABLE t (a INT);\n"}, {}},
      {"lines before the first section are ignored", "SELECT 1;\n-- +migrate Up\nSELECT 2;\n", {"SELECT 2;\n"}, {}},
      {"a multi-line statement keeps its inner newlines",
       "-- +migrate Up\nCREATE TABLE t (\n  a INT,\n  b INT\n);\nCREATE INDEX i ON t (a);\n",
       {"CREATE TABLE t (\n  a INT,\n  b INT\n);\n", "CREATE INDEX i ON t (a);\n"}, {}},
      {"a trailing comment does not hide the semicolon", "-- +migrate Up\nSELECT 1; -- one\nSELECT 2;\n",
       {"SELECT 1; -- one\n", "SELECT 2;\n"}, {}},
      {"a semicolon inside a trailing comment ends nothing", "-- +migrate Up\nSELECT 1 -- not yet;\n, 2;\n",
       {"SELECT 1 -- not yet;\n, 2;\n"}, {}},
      {"a semicolon in the middle of a line ends nothing", "-- +migrate Up\nSELECT ';' AS x\nFROM t;\n",
       {"SELECT ';' AS x\nFROM t;\n"}, {}},
      {"brackets keep semicolons inside and end without one",
       "-- +migrate Up\n-- +migrate StatementBegin\nBEGIN\n  x := 1;\nEND;\n-- +migrate StatementEnd\n"
       "-- +migrate StatementBegin\nCREATE TABLE t (a NUMBER(19,0))\n-- +migrate StatementEnd\n",
       {"BEGIN\n  x := 1;\nEND;\n", "CREATE TABLE t (a NUMBER(19,0))\n"}, {}},
      {"an empty up section", "-- nothing to do here\n-- +migrate Up\n", {}, {}},
      {"options after Up are ignored", "-- +migrate Up notransaction\nSELECT 1;\n", {"SELECT 1;\n"}, {}},
      {"unknown commands do nothing", "-- +migrate Up\n-- +migrate Whatever\nSELECT 1;\n", {"SELECT 1;\n"}, {}},
      {"down statements are kept apart", "-- +migrate Up\nSELECT 1;\n-- +migrate Down\nDROP TABLE t;\n",
       {"SELECT 1;\n"}, {"DROP TABLE t;\n"}},
      {"carriage returns are dropped", "-- +migrate Up\r\nSELECT 1;\r\n", {"SELECT 1;\n"}, {}},
      {"trailing white space is no statement", "-- +migrate Up\nSELECT 1;\n\n  \n", {"SELECT 1;\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMigration("v001_x.sql", c.text);
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->id, "v001_x.sql");
    EXPECT_EQ(m->up, c.up);
    EXPECT_EQ(m->down, c.down);
  }
}

TEST(ParseMigrationTest, ErrorsNameTheFile) {
  const struct {
    std::string name;
    std::string text;
    std::string message;
  } cases[] = {
      {"bracket left open", "-- +migrate Up\n-- +migrate StatementBegin\nSELECT 1\n", "bracket still open"},
      {"no section", "-- just a comment\nSELECT 1;\n", "no Up or Down section"},
      {"empty file", "", "no Up or Down section"},
      {"unfinished statement at the end", "-- +migrate Up\nSELECT 1\n", "not ended"},
      {"marker without command", "-- +migrate Up\n-- +migrate\nSELECT 1;\n", "without a command"},
      {"marker without command, blanks only", "-- +migrate   \n", "without a command"},
      {"section change inside a statement", "-- +migrate Up\nSELECT 1\n-- +migrate Down\n", "unfinished statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMigration("v007_broken.sql", c.text);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().Text().find("v007_broken.sql"), std::string::npos) << m.error().Text();
    EXPECT_NE(m.error().Text().find(c.message), std::string::npos) << m.error().Text();
  }
}

TEST(ParseMigrationTest, RefusesOversizedFiles) {
  std::string text = "-- +migrate Up\n" + std::string(kMaxMigrationFileSize, ' ');
  EXPECT_FALSE(ParseMigration("v001_big.sql", text).has_value());
}

TEST(MigrationIdLessTest, Order) {
  const struct {
    std::string a, b;
    bool less;
  } cases[] = {
      {"2_x", "10_x", true},     // numbers compare as numbers
      {"10_x", "2_x", false},
      {"002_x", "10_x", true},   // leading zeros do not count
      {"1_b", "1_a", false},     // equal numbers: byte order
      {"01_a", "1_a", true},     // equal numbers: byte order of the whole id
      {"9_x", "a_x", true},      // a number before none
      {"a_x", "9_x", false},
      {"v010_a.sql", "v009_b.sql", false},  // shipped ids: byte order
      {"v002_a.sql", "v010_a.sql", true},
      {"v10_a.sql", "v9_a.sql", true},      // byte order, not numeric, after a letter
      {"99999999999999999999999_x", "100000000000000000000000_x", true},  // no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(MigrationIdLess(c.a, c.b), c.less);
  }
}

std::vector<Migration> Known(int n) {
  std::vector<Migration> out;
  for (int i = 1; i <= n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "v%03d_m.sql", i);
    out.push_back(Migration{id, {}, {}});
  }
  return out;
}

std::vector<std::string> Ids(const std::vector<Migration>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

TEST(PlannerTest, Plans) {
  auto known = Known(41);
  auto ids = Ids(known);
  auto all_but = [&](std::vector<int> missing) {
    std::vector<std::string> rec;
    for (const auto& m : known) {
      int n = std::stoi(m.id.substr(1, 3));
      if (std::find(missing.begin(), missing.end(), n) == missing.end()) rec.push_back(m.id);
    }
    return rec;
  };
  const struct {
    std::string name;
    std::vector<std::string> recorded;
    std::vector<std::string> plan;
  } cases[] = {
      {"empty table: everything", {}, ids},
      {"up to date: nothing", all_but({}), {}},
      {"all but 30: only 30", all_but({30}), {"v030_m.sql"}},
      {"gaps and a tail", all_but({3, 30, 40, 41}), {"v003_m.sql", "v030_m.sql", "v040_m.sql", "v041_m.sql"}},
      {"only the first", {"v001_m.sql"}, std::vector<std::string>(ids.begin() + 1, ids.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorded = c.recorded;
    SortMigrationById(recorded);
    ASSERT_TRUE(validateNoUnknownMigrations(known, recorded).has_value());
    EXPECT_EQ(Ids(combineMissingMigrations(recorded, known)), c.plan);
  }
}

TEST(PlannerTest, UnknownRecordedIdIsRefused) {
  auto known = Known(41);
  auto st = validateNoUnknownMigrations(known, {"v001_m.sql", "v042_from_a_later_release.sql"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "unknown migration in database");
}

std::shared_ptr<const AssetsBearer> Shipped() { return NewAssetsBearer(); }

TEST(ShippedMigrationsTest, FindAllCounts) {
  auto assets = Shipped();
  const struct {
    std::string path;
    std::size_t count;
  } cases[] = {
      {"db/migration/postgres/", 41}, {"db/migration/mysql/", 41}, {"db/migration/mssql/", 41},
      {"db/migration/oracle/", 41},   {"db/migration/sqlite/", 39}, {"db", 203},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto names = assets->FindAll(c.path);
    ASSERT_TRUE(names.has_value()) << names.error().Text();
    EXPECT_EQ(names->size(), c.count);
  }
  auto pg = assets->FindAll("db/migration/postgres/");
  ASSERT_TRUE(pg.has_value());
  std::sort(pg->begin(), pg->end());
  EXPECT_EQ(pg->front(), "v001_packages.sql");
  EXPECT_EQ(pg->back(), "v041_resize_ver_tags_value_column.sql");
}

TEST(ShippedMigrationsTest, EveryDialectParsesInOrder) {
  auto assets = Shipped();
  for (auto type : {DatabaseType::kSqlite, DatabaseType::kMysql, DatabaseType::kMssql, DatabaseType::kOracle,
                    DatabaseType::kPostgresql, DatabaseType::kMariadb}) {
    SCOPED_TRACE(model::ToConfigName(type));
    auto ms = GetMigrationSource(*assets, type);
    ASSERT_TRUE(ms.has_value()) << ms.error().Text();
    ASSERT_EQ(ms->size(), type == DatabaseType::kSqlite ? 39u : 41u);
    for (std::size_t i = 0; i < ms->size(); ++i) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "v%03d_", static_cast<int>(i + 1));
      EXPECT_TRUE((*ms)[i].id.starts_with(prefix)) << (*ms)[i].id;
      EXPECT_TRUE((*ms)[i].down.empty());
      // Oracle takes no statement end; the others end every statement with one.
      for (const auto& s : (*ms)[i].up) {
        bool semicolon = s.find_last_not_of("\n ") != std::string::npos && s[s.find_last_not_of("\n ")] == ';';
        EXPECT_EQ(semicolon, type != DatabaseType::kOracle) << (*ms)[i].id << ": " << s;
      }
    }
  }
}

TEST(ShippedMigrationsTest, SqliteWideningIsEmpty) {
  auto ms = GetMigrationSource(*Shipped(), DatabaseType::kSqlite);
  ASSERT_TRUE(ms.has_value());
  auto it = std::find_if(ms->begin(), ms->end(), [](const Migration& m) {
    return m.id == "v029_qualifier_user_prop_length.sql";
  });
  ASSERT_NE(it, ms->end());
  EXPECT_TRUE(it->up.empty());
}

// The statement lists of the dialects no test server runs.
std::string StatementList(const std::vector<Migration>& ms) {
  std::string out;
  for (const auto& m : ms) {
    out += "== " + m.id + "\n";
    for (std::size_t i = 0; i < m.up.size(); ++i) out += "-- " + std::to_string(i + 1) + "\n" + m.up[i];
  }
  return out;
}

TEST(ShippedMigrationsTest, SqlServerAndOracleStatementsEqualGolden) {
  auto assets = Shipped();
  for (auto [type, file] : {std::pair{DatabaseType::kMssql, "mssql_statements.txt"},
                            std::pair{DatabaseType::kOracle, "oracle_statements.txt"}}) {
    SCOPED_TRACE(file);
    auto ms = GetMigrationSource(*assets, type);
    ASSERT_TRUE(ms.has_value()) << ms.error().Text();
    testing::ExpectGolden(file, StatementList(*ms));
  }
}

// A box whose folder cannot be read as migrations fails loading, naming the file.
TEST(ShippedMigrationsTest, BrokenFileNamesItself) {
  static const zv::embed::File files[] = {
      {"db/migration/postgres/v001_ok.sql", "-- +migrate Up\nSELECT 1;\n"},
      {"db/migration/postgres/v002_open.sql", "-- +migrate Up\n-- +migrate StatementBegin\nSELECT 1\n"},
  };
  auto assets = NewAssetsBearerFrom(files, "1.0.0");
  auto ms = GetMigrationSource(*assets, DatabaseType::kPostgresql);
  ASSERT_FALSE(ms.has_value());
  EXPECT_NE(ms.error().Text().find("v002_open.sql"), std::string::npos);
}

}  // namespace
}  // namespace zv::metadata::base::db::migrations
