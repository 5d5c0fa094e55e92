#include <atomic>
#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "schema_suite.h"

namespace zv::metadata::base::db::migrations::testing {
namespace {

Result<std::string> SqliteCatalogue(DB& db) {
  auto tables = db.Query(zv::Context::Background(),
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'md!_%' ESCAPE '!' "
                         "ORDER BY name");
  if (!tables) return Fail(tables.error());
  std::string out;
  for (std::size_t i = 0; i < tables->size(); ++i) {
    std::string t = *(*(*tables)[i].Text(0));
    out += "table " + t + "\n";
    auto part = DumpQueries(
        db, {
                {"columns: name, type, not null, default, key",
                 "SELECT name, type, \"notnull\", dflt_value, pk "
                 "FROM pragma_table_info('" +
                     t + "') ORDER BY cid"},
                {"foreign keys: column, table, column, on update, on delete",
                 "SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" + t +
                     "') ORDER BY \"from\""},
                {"indexes: name, unique, column position, column",
                 "SELECT il.name, il.\"unique\", ii.seqno, ii.name FROM pragma_index_list('" + t +
                     "') il JOIN pragma_index_info(il.name) ii WHERE il.origin = 'c' ORDER BY il.name, ii.seqno"},
            });
    if (!part) return Fail(part.error());
    out += *part;
  }
  return out;
}

}  // namespace

Backend TheBackend() {
  // One folder per test process, removed at exit.
  static platform::testing::TempDir dir{"zv-migrations"};
  static std::atomic<int> n{0};
  Backend b;
  b.type = DatabaseType::kSqlite;
  b.driver = "sqlite3";
  b.new_database = []() -> Result<std::string> { return dir.Path() + "/db" + std::to_string(n++) + ".sqlite?_fk=true"; };
  b.catalogue = SqliteCatalogue;
  b.golden = "sqlite_catalogue.txt";
  return b;
}

namespace {

TEST_F(ZV_SCHEMA_SUITE, SqliteWideningRecordsNoStatements) {
  ASSERT_TRUE(MigrateShipped().has_value()) << log_.All();
  EXPECT_TRUE(log_.Has("info Migration v029_qualifier_user_prop_length.sql successfully applied (0 statements)"));
}

// The rebuild of the version repositories keeps the ids of existing rows.
TEST_F(ZV_SCHEMA_SUITE, SqliteRebuildKeepsVersionRepositoryIds) {
  auto shipped = NewAssetsBearer();
  auto all = GetMigrationSource(*shipped, DatabaseType::kSqlite);
  ASSERT_TRUE(all.has_value());
  std::vector<Migration> before(all->begin(), all->begin() + 33);
  ASSERT_EQ(before.back().id, "v033_rename_size_column.sql");
  ASSERT_TRUE(executeMigrations(ctx_, log_, *sql_, before).has_value()) << log_.All();
  const char* rows[] = {
      "INSERT INTO md_packages (id, pkgid, name, lowercase_name, package_type, created, modified, respects_semver, "
      "min_write_level) VALUES (1, 'p1', 'P1', 'p1', 'generic', 0, 0, 0, 0)",
      "INSERT INTO md_versions (id, package_id, name, lowercase_name, created, ordinal, min_write_level) "
      "VALUES (10, 1, '1.0', '1.0', 0, 0, 0)",
      "INSERT INTO md_repos (id, name, type) VALUES (5, 'repo', 'local')",
      "INSERT INTO md_ver_repos (id, version_id, repo_id, lead_file_path, lead_hash) "
      "VALUES (7340032000123, 10, 5, 'a/b', 'h1')",
      "INSERT INTO md_ver_repos (id, version_id, repo_id, lead_file_path, lead_hash) "
      "VALUES (7340032000999, 10, 5, NULL, NULL)",
      "INSERT INTO md_ver_stats (version_id, download_count) VALUES (10, 42)",
  };
  for (const char* r : rows) ASSERT_TRUE(Exec(r).has_value()) << r;

  ASSERT_TRUE(executeMigrations(ctx_, log_, *sql_, *all).has_value()) << log_.All();
  auto got = db_->Query(ctx_, "SELECT id, lead_file_path FROM md_ver_repos ORDER BY id");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(*(*(*got)[0].Int(0)), 7340032000123);
  EXPECT_EQ(*(*(*got)[0].Text(1)), "a/b");
  EXPECT_EQ(*(*(*got)[1].Int(0)), 7340032000999);
  auto stats = db_->Query(ctx_, "SELECT download_count FROM md_ver_stats WHERE version_id = 10");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(*(*(*stats)[0].Int(0)), 42);
  // The rebuilt table has both foreign keys.
  EXPECT_FALSE(Exec("INSERT INTO md_ver_repos (id, version_id, repo_id) VALUES (1, 10, 99)").has_value());
  EXPECT_FALSE(Exec("INSERT INTO md_ver_stats (version_id, download_count) VALUES (99, 1)").has_value());
}

}  // namespace
}  // namespace zv::metadata::base::db::migrations::testing
