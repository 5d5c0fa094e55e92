// The migrator's dialect texts and its handling of the errors of database
// types no test server runs (SQL Server, Oracle), over a scripted database.
#include "metadata/base/db/migrations/migrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>

#include "commons/log/testing/recording_logger.h"
#include "platform/sql/error.h"

namespace zv::metadata::base::db::migrations {
namespace {

using commons::log::testing::RecordingLogger;
using model::DatabaseType;

// Answers statements from a script (in order) and queries with fixed rows;
// records what ran and how transactions ended.
class ScriptedDatabase final : public MigrationDatabase {
 public:
  explicit ScriptedDatabase(DatabaseType type) : type_(type) {}
  DatabaseType DbType() const override { return type_; }
  Result<std::int64_t> ExecuteStatement(const zv::Context& ctx, std::string_view text,
                                        std::span<const Value> args) override {
    ran.push_back(std::string(ctx.Value(kInTx) ? "tx: " : "") + std::string(text));
    for (const auto& a : args) values.push_back(a);
    if (text.starts_with("PANIC")) throw std::runtime_error("statement panicked");
    if (script.empty()) return 1;
    std::optional<Error> next = std::move(script.front());
    script.pop_front();
    if (next) return Fail(*next);
    return 1;
  }
  Result<Rows> ExecuteQuery(const zv::Context&, std::string_view, std::span<const Value>) override {
    Rows rows(std::vector<std::string>{"id"});
    for (const auto& id : recorded) rows.Append(Value(id));
    return rows;
  }
  Result<zv::Context> WithTransaction(const zv::Context& ctx, commons::log::Logger&) override {
    return ctx.WithValue(kInTx, true);
  }
  Status FinishTransaction(const zv::Context&, commons::log::Logger&, std::exception_ptr failure,
                           const Status& work) override {
    if (failure) {
      finished.push_back("rollback");
      std::rethrow_exception(failure);
    }
    finished.push_back(work ? "commit" : "rollback");
    return work;
  }

  std::deque<std::optional<Error>> script;  // nullopt: the statement succeeds
  std::vector<std::string> recorded;
  std::vector<std::string> ran;
  std::vector<Value> values;
  std::vector<std::string> finished;

 private:
  static inline const zv::ContextKey<bool> kInTx{"scripted-tx"};
  DatabaseType type_;
};

TEST(MigrationTableTest, CreationStatementPerType) {
  const struct {
    DatabaseType type;
    std::string sql;
  } cases[] = {
      {DatabaseType::kSqlite,
       "CREATE TABLE IF NOT EXISTS md_database_migrations (id TEXT NOT NULL PRIMARY KEY, applied_at INTEGER)"},
      {DatabaseType::kMysql,
       "CREATE TABLE IF NOT EXISTS md_database_migrations (id VARCHAR(255) NOT NULL PRIMARY KEY, applied_at BIGINT)"},
      {DatabaseType::kMariadb,
       "CREATE TABLE IF NOT EXISTS md_database_migrations (id VARCHAR(255) NOT NULL PRIMARY KEY, applied_at BIGINT)"},
      {DatabaseType::kPostgresql,
       "CREATE TABLE IF NOT EXISTS md_database_migrations (id VARCHAR(255) NOT NULL PRIMARY KEY, applied_at BIGINT)"},
      {DatabaseType::kMssql,
       "CREATE TABLE md_database_migrations (id VARCHAR(255) NOT NULL PRIMARY KEY, applied_at BIGINT)"},
      {DatabaseType::kOracle,
       "CREATE TABLE md_database_migrations (id VARCHAR2(255) NOT NULL PRIMARY KEY, applied_at NUMBER(19,0))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(model::ToConfigName(c.type));
    EXPECT_EQ(getCreateMigrationTableString(c.type), c.sql);
  }
}

TEST(MigrationTableTest, RecordInsertPerType) {
  Migration m{"v001_packages.sql", {}, {}};
  const struct {
    DatabaseType type;
    std::string sql;
  } cases[] = {
      {DatabaseType::kSqlite, "INSERT INTO md_database_migrations (id,applied_at) VALUES (?,?)"},
      {DatabaseType::kMariadb, "INSERT INTO md_database_migrations (id,applied_at) VALUES (?,?)"},
      {DatabaseType::kPostgresql, "INSERT INTO md_database_migrations (id,applied_at) VALUES ($1,$2)"},
      {DatabaseType::kOracle, "INSERT INTO md_database_migrations (id,applied_at) VALUES (:1,:2)"},
      {DatabaseType::kMssql, "INSERT INTO md_database_migrations (id,applied_at) VALUES (@p1,@p2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(model::ToConfigName(c.type));
    auto ins = buildMigrationInsertStatement(c.type, m, 1700000000);
    EXPECT_EQ(ins.text, c.sql);
    ASSERT_EQ(ins.values.size(), 2u);
    EXPECT_EQ(ins.values[0].text(), "v001_packages.sql");
    EXPECT_EQ(ins.values[1].int_value(), 1700000000);
  }
}

TEST(MigrationTableTest, AlreadyExistsIsIgnoredOnlyWhereTheStatementCannotSayIfNotExists) {
  const struct {
    std::string name;
    DatabaseType type;
    Error error;
    bool ok;
  } cases[] = {
      {"SQL Server 2714", DatabaseType::kMssql,
       platform::sql::DriverError("sqlserver", 2714, "42S01", "There is already an object named 'x'"), true},
      {"SQL Server, another error", DatabaseType::kMssql,
       platform::sql::DriverError("sqlserver", 262, "42000", "CREATE TABLE permission denied"), false},
      {"Oracle ORA-00955", DatabaseType::kOracle,
       platform::sql::DriverError("oracle", 955, "", "ORA-00955: name is already used by an existing object"), true},
      {"Oracle, another error", DatabaseType::kOracle,
       platform::sql::DriverError("oracle", 1031, "", "ORA-01031: insufficient privileges"), false},
      {"PostgreSQL never", DatabaseType::kPostgresql,
       platform::sql::DriverError("postgres", 0, "42P07", "relation already exists"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDatabase db(c.type);
    db.script.push_back(c.error);
    auto st = createMigrationTable(zv::Context::Background(), db);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(st.error().Text().starts_with("migration failed, could not create database migration table: "))
          << st.error().Text();
      EXPECT_NE(st.error().Text().find(c.error.Text()), std::string::npos);
    }
  }
}

TEST(ApplyTest, OracleFailureListsTheRestAndTheRecordInsert) {
  ScriptedDatabase db(DatabaseType::kOracle);
  db.script = {std::nullopt, Error("ORA-00942: table or view does not exist")};
  RecordingLogger log;
  Migration m{"v036_version_add_modified.sql", {"\n  FIRST\n", "SECOND\n", "THIRD\n  \n"}, {}};
  auto n = applySingleMigration(zv::Context::Background(), log, db, m, [] { return std::int64_t{1700000000}; });
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(db.ran, (std::vector<std::string>{"tx: FIRST", "tx: SECOND"}));  // trimmed, nothing after the failure
  EXPECT_EQ(db.finished, std::vector<std::string>{"rollback"});
  EXPECT_EQ(log.LeveledLines(),
            (std::vector<std::string>{
                "warn This error occurred when upgrading the database : 'ORA-00942: table or view does not exist'. ",
                "warn The failing statement is 'SECOND'.",
                "warn Your database is in an unexpected state or there is a temporary failure.",
                "warn Once the problem is fixed you will need to do the upgrade by executing the following queries (in "
                "this order) then start the service :",
                "warn 'THIRD'",
                "warn 'INSERT INTO md_database_migrations (id,applied_at) VALUES (:1,:2)' with these parameters : "
                "[v036_version_add_modified.sql 1700000000]",
                "error Migration v036_version_add_modified.sql failed ! Rollback to latest successful migration. Err: "
                "ORA-00942: table or view does not exist. Panic : <nil>",
            }));
}

TEST(ApplyTest, FailedRecordingNamesTheQueryAndItsValues) {
  ScriptedDatabase db(DatabaseType::kPostgresql);
  db.script = {std::nullopt, Error("duplicate key value")};
  RecordingLogger log;
  Migration m{"v002_versions.sql", {"CREATE TABLE t (a INT);\n"}, {}};
  auto n = applySingleMigration(zv::Context::Background(), log, db, m, [] { return std::int64_t{42}; });
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(),
            "Migration recording failed. Once fixed execute this query 'INSERT INTO md_database_migrations "
            "(id,applied_at) VALUES ($1,$2)' with these parameters [v002_versions.sql 42]: duplicate key value");
  EXPECT_EQ(db.finished, std::vector<std::string>{"rollback"});
  EXPECT_TRUE(log.Matching("successfully applied").empty());
}

TEST(ApplyTest, StatementThatThrowsIsRolledBackAndRethrown) {
  ScriptedDatabase db(DatabaseType::kSqlite);
  RecordingLogger log;
  Migration m{"v003_x.sql", {"PANIC;\n"}, {}};
  EXPECT_THROW((void)applySingleMigration(zv::Context::Background(), log, db, m), std::runtime_error);
  EXPECT_EQ(db.finished, std::vector<std::string>{"rollback"});
}

TEST(ApplyTest, FirstFailureStopsThePlanAndNothingIsSummed) {
  ScriptedDatabase db(DatabaseType::kPostgresql);
  // Table creation; migration 1: statement and record; migration 2: failing statement.
  db.script = {std::nullopt, std::nullopt, std::nullopt, Error("boom")};
  RecordingLogger log;
  std::vector<Migration> known = {
      {"v001_a.sql", {"A;\n"}, {}}, {"v002_b.sql", {"B;\n"}, {}}, {"v003_c.sql", {"C;\n"}, {}}};
  auto st = executeMigrations(zv::Context::Background(), log, db, known);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "boom");
  EXPECT_EQ(db.finished, (std::vector<std::string>{"commit", "rollback"}));
  EXPECT_EQ(std::count(db.ran.begin(), db.ran.end(), "tx: C;"), 0);
  EXPECT_FALSE(log.Has("Applied "));
}

TEST(ApplyTest, RecordedIdsAreReadSortedAndPlanned) {
  ScriptedDatabase db(DatabaseType::kMariadb);
  db.recorded = {"v003_c.sql", "v001_a.sql"};  // in no order, 2 missing
  RecordingLogger log;
  std::vector<Migration> known = {{"v001_a.sql", {"A;\n"}, {}},
                                  {"v002_b.sql", {"B;\n"}, {}},
                                  {"v003_c.sql", {"C;\n"}, {}},
                                  {"v004_d.sql", {"D;\n"}, {}}};
  ASSERT_TRUE(executeMigrations(zv::Context::Background(), log, db, known).has_value()) << log.All();
  EXPECT_EQ(log.Matching("successfully applied"),
            (std::vector<std::string>{"Migration v002_b.sql successfully applied (1 statements)",
                                      "Migration v004_d.sql successfully applied (1 statements)"}));
  EXPECT_TRUE(log.Has("info Applied 2 database migrations statements"));
}

}  // namespace
}  // namespace zv::metadata::base::db::migrations
