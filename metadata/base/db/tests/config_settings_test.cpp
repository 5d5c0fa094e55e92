#include "metadata/base/db/config_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "metadata/base/db/testing/fake_bearers.h"
#include "platform/testing/temp_dir.h"

namespace zv::metadata::base::db {
namespace {

using model::DatabaseType;

TEST(ConfigSettingsTest, DialectOfEveryType) {
  const std::pair<DatabaseType, std::optional<Dialect>> cases[] = {
      {DatabaseType::kSqlite, Dialect::kSqlite},     {DatabaseType::kMysql, Dialect::kMysql},
      {DatabaseType::kMssql, Dialect::kMssql},       {DatabaseType::kOracle, Dialect::kOracle},
      {DatabaseType::kPostgresql, Dialect::kPostgres}, {DatabaseType::kMariadb, Dialect::kMariadb},
      {DatabaseType::kNone, std::nullopt},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(DialectOf(type), want) << static_cast<int>(type);
}

TEST(ConfigSettingsTest, ReadsTheDatabaseRecord) {
  model::Config c;
  c.Database.Type = DatabaseType::kPostgresql;
  c.Database.MaxIdleConnections = 3;
  c.Database.MaxOpenConnections = 7;
  c.Database.WaitForConnectionTimeout = std::chrono::seconds(2);
  c.Database.SlowQueriesThreshold = std::chrono::seconds(4);
  c.Database.DisableParallelSelect = false;
  c.NewRelic.Enabled = true;
  DatabaseSettings s = SettingsFrom(c);
  EXPECT_EQ(s.dialect, Dialect::kPostgres);
  EXPECT_EQ(s.max_idle_connections, 3);
  EXPECT_EQ(s.max_open_connections, 7);
  EXPECT_EQ(s.wait_for_connection_timeout, std::chrono::seconds(2));
  EXPECT_EQ(s.slow_queries_threshold, std::chrono::seconds(4));
  EXPECT_FALSE(s.disable_parallel_select);
  EXPECT_TRUE(s.apm_enabled);
}

// The driver the start opens: the instrumented one of the type while the
// agent is switched on, where the type has one.
TEST(ConfigSettingsTest, DriverFollowsTheAgentSwitch) {
  struct Case {
    DatabaseType type;
    bool apm;
    std::string driver;
  };
  const Case cases[] = {
      {DatabaseType::kSqlite, false, "sqlite3"},     {DatabaseType::kSqlite, true, "nrsqlite3"},
      {DatabaseType::kPostgresql, false, "postgres"}, {DatabaseType::kPostgresql, true, "nrpostgres"},
      {DatabaseType::kMysql, true, "nrmysql"},       {DatabaseType::kMariadb, true, "nrmysql"},
      {DatabaseType::kMssql, true, "sqlserver"},     {DatabaseType::kOracle, true, "oracle"},
  };
  testing::RecordingLoggerBearer lb;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    model::Config config = testing::DatabaseConfig(c.type, "", "", "", 1);
    config.NewRelic.Enabled = c.apm;
    auto cb = std::make_shared<testing::FixedConfigBearer>(config, "");
    EXPECT_EQ(DatabaseBearerOptionsFrom(cb, lb, nullptr, nullptr).driver, c.driver);
  }
}

// What the start builds from the service's bearers: the "database" logger,
// the SQLite default file in a private folder, the pool limits of the record.
TEST(ConfigSettingsTest, BearerFromConfigStartsOnTheDefaultSqliteFile) {
  platform::testing::TempDir tmp("zv-dbconfig");
  const std::string folder = tmp.Path() + "/data/db";
  model::Config c = testing::DatabaseConfig(DatabaseType::kSqlite, "jdbc:sqlite:ignored", "", "", 2);
  c.Database.MaxOpenConnections = 1;
  c.Database.WaitForConnectionTimeout = std::chrono::milliseconds(100);
  auto cb = std::make_shared<testing::FixedConfigBearer>(
      c, folder + "/sqlite.db?_fk=yes&_busy_timeout=5000&_txlock=immediate&cache=shared");
  testing::RecordingLoggerBearer lb;
  auto b = NewDatabaseBearer(zv::Context::Background(), cb, lb, nullptr);
  ASSERT_TRUE(b.has_value()) << b.error().Text() << "\n" << lb.logger->All();
  EXPECT_EQ(lb.Names(), std::vector<std::string>{"database"});
  EXPECT_EQ((*b)->DbType(), Dialect::kSqlite);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(folder + "/sqlite.db"));
  auto [ctx, cancel] = WithTimeout(zv::Context::Background(), std::chrono::seconds(30));
  ASSERT_TRUE((*b)->ExecuteStatement(ctx, "CREATE TABLE t (id INTEGER)", {}));
  ASSERT_TRUE((*b)->ExecuteStatement(ctx, "INSERT INTO t VALUES (?)", std::vector<Value>{7}));
  // The record's one connection slot is the bearer's limit.
  auto tx = (*b)->BeginTransaction(ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  auto refused = (*b)->ExecuteQuery(ctx, "SELECT id FROM t", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("reached maximum number of connections"), std::string::npos)
      << refused.error().Text();
  ASSERT_TRUE((*tx)->Rollback(ctx));
  (*b)->ReleaseConnection(ctx);
  auto rows = (*b)->ExecuteQuery(ctx, "SELECT id FROM t", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ((*rows)[0].Int(0).value(), 7);
  EXPECT_TRUE(lb.logger->Has("info Connecting to (db config: ")) << lb.logger->All();
  (void)(*b)->Close();
}

// Failures of a start built from the record: the retries run as the
// connection job and write their lines at debug; the password shows nowhere.
TEST(ConfigSettingsTest, BearerFromConfigFailuresEndTheStart) {
  struct Case {
    const char* name;
    DatabaseType type;
    std::string url;
    std::string error;        // in the returned error
    int retry_lines;          // "[RETRY]" lines at debug
  };
  const Case cases[] = {
      {"closed port", DatabaseType::kPostgresql, "jdbc:postgresql://127.0.0.1:1/meta",
       "error connecting to database. giving up", 3},
      {"scheme of another type", DatabaseType::kMariadb, "jdbc:mysql://127.0.0.1:1/meta",
       "could not derive db properties from system yaml: Type: mariadb", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cb = std::make_shared<testing::FixedConfigBearer>(
        testing::DatabaseConfig(c.type, c.url, "md", "pw-Secret", 3), "");
    testing::RecordingLoggerBearer lb;
    auto b = NewDatabaseBearer(zv::Context::Background(), cb, lb, nullptr);
    ASSERT_FALSE(b.has_value());
    EXPECT_NE(b.error().Text().find(c.error), std::string::npos) << b.error().Text();
    int retries = 0;
    for (const std::string& line : lb.logger->LeveledLines()) {
      if (line.starts_with("debug  [RETRY] Initiating database connection: ") && line.ends_with(". Retrying...")) {
        ++retries;
      }
    }
    EXPECT_EQ(retries, c.retry_lines) << lb.logger->All();
    EXPECT_TRUE(lb.logger->Has("panic Could not initialize database (db config: ")) << lb.logger->All();
    EXPECT_TRUE(lb.logger->Matching("Secret").empty()) << lb.logger->All();
  }
}

}  // namespace
}  // namespace zv::metadata::base::db
