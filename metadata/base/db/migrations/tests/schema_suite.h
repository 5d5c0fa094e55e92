// The migrator and the shipped schema on one real database. A test file
// defines a Backend for its database and instantiates the suite with it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/log/testing/recording_logger.h"
#include "embed/migrations_fail_box.h"
#include "golden.h"
#include "metadata/base/assets.h"
#include "metadata/base/db/migrations/migrator.h"
#include "platform/sql/db.h"
#include "sql_database.h"

namespace zv::metadata::base::db::migrations::testing {

using commons::log::testing::RecordingLogger;
using model::DatabaseType;
using platform::sql::DB;

struct Backend {
  DatabaseType type;
  std::string driver;
  // A data source for a new, empty database.
  std::function<Result<std::string>()> new_database;
  // The schema as text: tables, columns, keys, foreign keys, indexes.
  std::function<Result<std::string>(DB&)> catalogue;
  std::string golden;
};

// Backend of the test file that includes this suite.
Backend TheBackend();

// Every cell of `sql`'s rows, " | " between cells, one row a line.
inline Result<std::string> DumpRows(DB& db, const std::string& title, const std::string& sql) {
  auto rows = db.Query(zv::Context::Background(), sql);
  if (!rows) return Fail(rows.error());
  std::string out = "# " + title + "\n";
  for (std::size_t r = 0; r < rows->size(); ++r) {
    for (std::size_t c = 0; c < rows->columns().size(); ++c) {
      if (c > 0) out += " | ";
      auto cell = (*rows)[r].Text(c);
      if (!cell) return Fail(cell.error());
      out += *cell ? **cell : "<null>";
    }
    out += "\n";
  }
  return out;
}

// DumpRows of each titled query, one after the other.
inline Result<std::string> DumpQueries(DB& db, const std::vector<std::pair<std::string, std::string>>& queries) {
  std::string out;
  for (const auto& [title, sql] : queries) {
    auto part = DumpRows(db, title, sql);
    if (!part) return Fail(part.error());
    out += *part;
  }
  return out;
}

inline constexpr std::int64_t kRecordTime = 1700000000;

// The suite's name, told apart per database so that the three test
// programs register distinct test names.
#ifndef ZV_SCHEMA_SUITE
#define ZV_SCHEMA_SUITE SchemaTest
#endif

class ZV_SCHEMA_SUITE : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = TheBackend();
    auto dsn = backend_.new_database();
    ASSERT_TRUE(dsn.has_value()) << dsn.error().Text();
    auto db = DB::Open(backend_.driver, *dsn);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
    sql_ = std::make_unique<SqlDatabase>(*db_, backend_.type);
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  Status Migrate(const AssetsBearer& assets) {
    return runMigration(ctx_, log_, assets, *sql_, [] { return kRecordTime; });
  }
  Status MigrateShipped() { return Migrate(*NewAssetsBearer()); }
  Status Exec(const std::string& sql) {
    auto r = db_->Exec(ctx_, sql);
    if (!r) return Fail(r.error());
    return Ok();
  }
  std::vector<std::string> Recorded() {
    auto rows = db_->Query(ctx_, "SELECT id FROM md_database_migrations ORDER BY id");
    std::vector<std::string> out;
    if (!rows) return out;
    for (std::size_t i = 0; i < rows->size(); ++i) out.push_back(*(*(*rows)[i].Text(0)));
    return out;
  }
  bool TableExists(const std::string& table) { return db_->Query(ctx_, "SELECT 1 FROM " + table).has_value(); }
  bool Mysql() const { return backend_.type == DatabaseType::kMysql || backend_.type == DatabaseType::kMariadb; }

  zv::Context ctx_ = zv::Context::Background();
  RecordingLogger log_;
  Backend backend_;
  std::unique_ptr<DB> db_;
  std::unique_ptr<SqlDatabase> sql_;
};

TEST_F(ZV_SCHEMA_SUITE, FreshDatabaseReachesTheSchemaAndASecondRunAppliesNothing) {
  ASSERT_TRUE(MigrateShipped().has_value()) << log_.All();
  std::size_t files = backend_.type == DatabaseType::kSqlite ? 39 : 41;
  auto lines = log_.LeveledLines();
  ASSERT_EQ(lines.size(), files + 2) << log_.All();
  EXPECT_EQ(lines.front(), "info Applying " + std::to_string(files) + " migrations files");
  EXPECT_EQ(lines[1], "info Migration v001_packages.sql successfully applied (4 statements)");
  EXPECT_TRUE(lines.back().starts_with("info Applied ")) << lines.back();
  EXPECT_TRUE(log_.Has("info Migration v029_qualifier_user_prop_length.sql successfully applied ("));
  EXPECT_EQ(Recorded().size(), files);

  auto cat = backend_.catalogue(*db_);
  ASSERT_TRUE(cat.has_value()) << cat.error().Text();
  ExpectGolden(backend_.golden, *cat);

  RecordingLogger second;
  ASSERT_TRUE(runMigration(ctx_, second, *NewAssetsBearer(), *sql_).has_value()) << second.All();
  EXPECT_EQ(second.LeveledLines(),
            std::vector<std::string>{"info Applying " + std::to_string(files) + " migrations files"});
}

TEST_F(ZV_SCHEMA_SUITE, OnlyTheMissingMigrationIsApplied) {
  ASSERT_TRUE(MigrateShipped().has_value()) << log_.All();
  // Migration 30 adds a column that 33 renamed, so it applies again cleanly.
  ASSERT_TRUE(Exec("DELETE FROM md_database_migrations WHERE id = 'v030_version_addcolumn_size.sql'").has_value());
  RecordingLogger again;
  ASSERT_TRUE(runMigration(ctx_, again, *NewAssetsBearer(), *sql_).has_value()) << again.All();
  EXPECT_EQ(again.Matching("successfully applied"),
            std::vector<std::string>{"Migration v030_version_addcolumn_size.sql successfully applied (1 statements)"});
  EXPECT_TRUE(again.Has("info Applied 1 database migrations statements"));
}

TEST_F(ZV_SCHEMA_SUITE, UnknownRecordedMigrationStopsBeforeAnythingRuns) {
  ASSERT_TRUE(Exec(getCreateMigrationTableString(backend_.type)).has_value());
  ASSERT_TRUE(Exec("INSERT INTO md_database_migrations (id, applied_at) VALUES ('v042_from_a_later_release.sql', 1)")
                  .has_value());
  auto st = MigrateShipped();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "unknown migration in database");
  EXPECT_FALSE(TableExists("md_packages"));
  EXPECT_TRUE(log_.Matching("successfully applied").empty());
}

// A box whose second migration fails at its second of three statements.
std::shared_ptr<const AssetsBearer> FailBox() { return NewAssetsBearerFrom(zv::embed::migrations_fail_box(), "1.0.0"); }

TEST_F(ZV_SCHEMA_SUITE, FailingMigration) {
  auto st = Migrate(*FailBox());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(Recorded(), std::vector<std::string>{"v001_first.sql"});
  EXPECT_TRUE(TableExists("fail_zero"));
  EXPECT_FALSE(TableExists("fail_third"));
  auto warnings = log_.LeveledLines();
  // Everything after the first migration's lines.
  auto it = std::find_if(warnings.begin(), warnings.end(), [](const std::string& l) { return l.starts_with("warn"); });
  ASSERT_NE(it, warnings.end()) << log_.All();
  std::vector<std::string> tail(it, warnings.end());
  ASSERT_GE(tail.size(), 4u) << log_.All();
  EXPECT_TRUE(tail[0].starts_with("warn This error occurred when upgrading the database : '")) << tail[0];
  EXPECT_EQ(tail[1], "warn The failing statement is 'INSERT INTO fail_no_such_table (a) VALUES (1);'.");
  EXPECT_EQ(tail[2], "warn Your database is in an unexpected state or there is a temporary failure.");
  std::string error_line =
      "error Migration v002_fails.sql failed ! Rollback to latest successful migration. Err: " + st.error().Text() +
      ". Panic : <nil>";
  if (Mysql()) {
    // The first statement committed itself; the rest is left to the operator.
    EXPECT_TRUE(TableExists("fail_first"));
    std::string insert =
        "'INSERT INTO md_database_migrations (id,applied_at) VALUES (?,?)' with these parameters : "
        "[v002_fails.sql " +
        std::to_string(kRecordTime) + "]";
    EXPECT_EQ(std::vector<std::string>(tail.begin() + 3, tail.end()),
              (std::vector<std::string>{
                  "warn Once the problem is fixed you will need to do the upgrade by executing the following queries "
                  "(in this order) then start the service :",
                  "warn 'CREATE TABLE fail_third (a INT);'", "warn " + insert, error_line}));
  } else {
    EXPECT_FALSE(TableExists("fail_first"));
    EXPECT_EQ(std::vector<std::string>(tail.begin() + 3, tail.end()),
              (std::vector<std::string>{
                  "warn Database will be rolled back to the state before this migration. Once you fixed the problem, "
                  "restart the service and it'll retry the failed migration.",
                  error_line}));
  }
  EXPECT_FALSE(log_.Has("Applied "));
}

TEST_F(ZV_SCHEMA_SUITE, FailedCommitAfterTheSuccessLine) {
  sql_->fail_commit = true;
  auto st = Migrate(*FailBox());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("commit failed: "), std::string::npos);
  auto lines = log_.LeveledLines();
  ASSERT_EQ(lines.size(), 3u) << log_.All();
  EXPECT_EQ(lines[1], "info Migration v001_first.sql successfully applied (1 statements)");
  EXPECT_TRUE(lines[2].starts_with("error Migration v001_first.sql failed ! Rollback")) << lines[2];
  // A schema statement commits on MySQL and MariaDB, and the record insert
  // after it with it; elsewhere the rollback takes both back.
  EXPECT_EQ(Recorded().empty(), !Mysql());
  EXPECT_EQ(TableExists("fail_zero"), Mysql());
}

TEST_F(ZV_SCHEMA_SUITE, RefusedTransactionStopsTheRun) {
  sql_->fail_begin = true;
  auto st = Migrate(*FailBox());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "begin refused");
  EXPECT_FALSE(TableExists("fail_zero"));
}

// Rows every edge case below starts from.
void Seed(const std::function<Status(const std::string&)>& exec) {
  const char* rows[] = {
      "INSERT INTO md_packages (id, pkgid, name, lowercase_name, package_type, created, modified, respects_semver, "
      "min_write_level) VALUES (1, 'p1', 'P1', 'p1', 'generic', 0, 0, 0, 0)",
      "INSERT INTO md_versions (id, package_id, name, lowercase_name, created, ordinal, min_write_level, modified) "
      "VALUES (10, 1, '1.0', '1.0', 0, 0, 0, 0)",
      "INSERT INTO md_files (id, name, sha256, sha1, md5, is_lead) VALUES (100, 'a.tgz', 's256', 's1', 'm5', 1)",
      "INSERT INTO md_files_versions (id, file_id, version_id) VALUES (1000, 100, 10)",
      "INSERT INTO md_fil_targets (id, arch, dist, compiler, compiler_version) VALUES (7, 'x86', 'deb', 'gcc', '12')",
      "INSERT INTO md_licenses (id, name) VALUES (1, 'MIT')",
      "INSERT INTO md_sources (id, name, url) VALUES (1, 'src', 'u')",
      "INSERT INTO md_repos (id, name, type) VALUES (1, 'repo', 'local')",
      "INSERT INTO md_contributors (id, name, type) VALUES (1, 'c', 'person')",
      "INSERT INTO md_servers (id, created, modified, last_heartbeat, base_url, node_unique_id) "
      "VALUES ('n1', 0, 0, 0, 'http://x', 1)",
      "INSERT INTO md_configs (id, config_name, modified) VALUES (1, 'service_id', 0)",
      "INSERT INTO md_fil_qualifiers (id, file_id, name, value) VALUES (1, 100, 'os', 'linux')",
  };
  for (const char* r : rows) {
    auto st = exec(r);
    ASSERT_TRUE(st.has_value()) << r << ": " << st.error().Text();
  }
}

TEST_F(ZV_SCHEMA_SUITE, NoDeleteCascades) {
  ASSERT_TRUE(MigrateShipped().has_value()) << log_.All();
  ASSERT_NO_FATAL_FAILURE(Seed([&](const std::string& s) { return Exec(s); }));
  ASSERT_TRUE(Exec("UPDATE md_files SET file_target_id = 7 WHERE id = 100").has_value());
  const char* refused[] = {
      "DELETE FROM md_packages WHERE id = 1",
      "DELETE FROM md_versions WHERE id = 10",
      "DELETE FROM md_files WHERE id = 100",
      "DELETE FROM md_fil_targets WHERE id = 7",
  };
  for (const char* d : refused) {
    SCOPED_TRACE(d);
    EXPECT_FALSE(Exec(d).has_value());
  }
  EXPECT_TRUE(TableExists("md_files_versions"));
  auto rows = db_->Query(ctx_, "SELECT id FROM md_files_versions");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(ZV_SCHEMA_SUITE, UniqueIndexesRefuseTheirDuplicates) {
  ASSERT_TRUE(MigrateShipped().has_value()) << log_.All();
  ASSERT_NO_FATAL_FAILURE(Seed([&](const std::string& s) { return Exec(s); }));
  const struct {
    std::string sql;
    bool ok;
  } cases[] = {
      {"INSERT INTO md_packages (id, pkgid, name, lowercase_name, package_type, created, modified, respects_semver, "
       "min_write_level) VALUES (2, 'p1', 'X', 'x', 'generic', 0, 0, 0, 0)",
       false},
      {"INSERT INTO md_versions (id, package_id, name, lowercase_name, created, ordinal, min_write_level, modified) "
       "VALUES (11, 1, '1.0', '1.0', 0, 0, 0, 0)",
       false},
      {"INSERT INTO md_packages (id, pkgid, name, lowercase_name, package_type, created, modified, respects_semver, "
       "min_write_level) VALUES (3, 'p3', 'P3', 'p3', 'generic', 0, 0, 0, 0)",
       true},
      {"INSERT INTO md_versions (id, package_id, name, lowercase_name, created, ordinal, min_write_level, modified) "
       "VALUES (12, 3, '1.0', '1.0', 0, 0, 0, 0)",
       true},  // the same name in another package
      {"INSERT INTO md_licenses (id, name) VALUES (2, 'MIT')", false},
      {"INSERT INTO md_licenses (id, name) VALUES (3, 'mit')", true},  // case kept apart everywhere
      {"INSERT INTO md_sources (id, name, url) VALUES (2, 'src', 'v')", false},
      {"INSERT INTO md_repos (id, name, type) VALUES (2, 'repo', 'remote')", false},
      {"INSERT INTO md_repos (id, name, type) VALUES (3, 'REPO', 'remote')", true},
      {"INSERT INTO md_contributors (id, name, type) VALUES (2, 'c', 'org')", false},
      {"INSERT INTO md_files (id, name, sha256, sha1, md5, is_lead) VALUES (101, 'a.tgz', 's256', 'x', 'y', 0)", false},
      {"INSERT INTO md_files (id, name, sha256, sha1, md5, is_lead) VALUES (102, 'a.tgz', 'other', 'x', 'y', 0)", true},
      {"INSERT INTO md_fil_qualifiers (id, file_id, name, value) VALUES (2, 100, 'os', 'mac')", false},
      {"INSERT INTO md_fil_targets (id, arch, dist, compiler, compiler_version) VALUES (8, 'x86', 'deb', 'gcc', '12')",
       false},
      {"INSERT INTO md_servers (id, created, modified, last_heartbeat, base_url, node_unique_id) "
       "VALUES ('n2', 0, 0, 0, 'http://y', 1)",
       false},
      {"INSERT INTO md_configs (id, config_name, modified) VALUES (2, 'service_id', 0)", false},
      {"INSERT INTO md_configs (id, config_name, modified) VALUES (3, 'SERVICE_ID', 0)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = Exec(c.sql);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
  }
}

TEST_F(ZV_SCHEMA_SUITE, LongTagsAndQualifiersWithoutValue) {
  ASSERT_TRUE(MigrateShipped().has_value()) << log_.All();
  ASSERT_NO_FATAL_FAILURE(Seed([&](const std::string& s) { return Exec(s); }));
  std::string tag(4000, 't');
  ASSERT_TRUE(Exec("INSERT INTO md_ver_tags (id, version_id, value) VALUES (1, 10, '" + tag + "')").has_value());
  ASSERT_TRUE(Exec("INSERT INTO md_pkg_tags (id, package_id, value) VALUES (1, 1, '" + tag + "')").has_value());
  auto rows = db_->Query(ctx_, "SELECT value FROM md_ver_tags WHERE id = 1");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*(*(*rows)[0].Text(0)), tag);
  // The qualifier values are NOT NULL on MySQL and MariaDB only.
  auto qualifier = Exec("INSERT INTO md_pkg_qualifiers (id, package_id, name, value) VALUES (1, 1, 'q', NULL)");
  EXPECT_EQ(qualifier.has_value(), !Mysql());
  auto ver_qualifier = Exec("INSERT INTO md_ver_qualifiers (id, version_id, name, value) VALUES (1, 10, 'q', NULL)");
  EXPECT_EQ(ver_qualifier.has_value(), !Mysql());
  EXPECT_TRUE(
      Exec("INSERT INTO md_pkg_user_properties (id, package_id, name, value) VALUES (1, 1, 'u', NULL)").has_value());
}

}  // namespace zv::metadata::base::db::migrations::testing
