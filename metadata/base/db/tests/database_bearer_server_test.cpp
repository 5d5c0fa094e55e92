#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string_view>
#include <thread>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/config_settings.h"
#include "metadata/base/db/database_bearer.h"
#include "metadata/base/db/database_url.h"
#include "metadata/base/db/testing/fake_bearers.h"
#include "platform/format/format.h"
#include "platform/sql/db.h"
#include "platform/testing/sync.h"
#include "testing/dbserver/dbserver.h"

namespace zv::metadata::base::db {
namespace {

using namespace std::chrono_literals;
using commons::log::testing::RecordingLogger;
using zv::testing::dbserver::Kind;
using zv::testing::dbserver::Server;

// A login role `role` with `password` and every right on database `db`.
Status MakeRole(const zv::Context& ctx, Server& s, const std::string& db, const std::string& role,
                const std::string& password) {
  bool pg = s.kind() == Kind::kPostgres;
  auto admin = platform::sql::DB::Open(s.Driver(), s.Dsn(db));
  if (!admin) return Fail(admin.error());
  // The password as an SQL literal: quotes doubled (and backslashes on MariaDB).
  std::string literal;
  for (char c : password) {
    if (c == '\'') literal += "''";
    else if (c == '\\' && !pg) literal += "\\\\";
    else literal += c;
  }
  Status st = Ok();
  if (pg) {
    auto r = (*admin)->Exec(ctx, "CREATE ROLE " + role + " LOGIN PASSWORD '" + literal + "'");
    if (!r) st = Fail(r.error());
    if (st) {
      auto g = (*admin)->Exec(ctx, "GRANT ALL ON DATABASE " + db + " TO " + role);
      if (!g) st = Fail(g.error());
    }
  } else {
    auto r = (*admin)->Exec(ctx, "CREATE USER '" + role + "'@'%' IDENTIFIED BY '" + literal + "'");
    if (!r) st = Fail(r.error());
    if (st) {
      auto g = (*admin)->Exec(ctx, "GRANT ALL ON " + db + ".* TO '" + role + "'@'%'");
      if (!g) st = Fail(g.error());
    }
  }
  (*admin)->Close();
  return st;
}

// A fresh database on the shared server of `kind` and a login role, named
// `prefix` and the database's name, with every right on it.
struct RoleDatabase {
  Server* server;
  std::string db, role;

  // The database's JDBC URL, as an installation configures it.
  std::string JdbcUrl() const {
    bool pg = server->kind() == Kind::kPostgres;
    return std::string(pg ? "jdbc:postgresql://" : "jdbc:mariadb://") + "127.0.0.1:" +
           std::to_string(server->port()) + "/" + db + (pg ? "?sslmode=disable" : "");
  }
};

Result<RoleDatabase> NewRoleDatabase(const zv::Context& ctx, Kind kind, std::string_view prefix,
                                     const std::string& password) {
  auto server = Server::Get(kind);
  if (!server) return Fail(server.error());
  auto name = (*server)->CreateDatabase();
  if (!name) return Fail(name.error());
  RoleDatabase r{*server, *name, std::string(prefix) + *name};
  if (auto st = MakeRole(ctx, *r.server, r.db, r.role, password); !st) return Fail(st.error());
  return r;
}

// Waits until some line of `logger` holds `needle`, polling up to `limit`.
bool WaitForLine(const RecordingLogger& logger, std::string_view needle, std::chrono::seconds limit) {
  return platform::testing::Eventually([&] { return !logger.Matching(needle).empty(); }, limit);
}

// Nothing listens at the configured address when the bearer starts; the
// server starts only after the first attempt failed and was retried, and a
// later attempt reaches it.
TEST(DatabaseBearerServerTest, PostgresStartedAfterFirstFailedAttemptIsReached) {
  auto prepared = Server::Prepare(Kind::kPostgres);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().Text();
  Server& s = **prepared;
  ASSERT_FALSE(s.running());
  auto logger = std::make_shared<RecordingLogger>();
  DatabaseBearerOptions o;
  o.logger = logger;
  o.settings = [] {
    DatabaseSettings d;
    d.dialect = Dialect::kPostgres;
    return d;
  };
  o.driver = s.Driver();
  o.native_url = s.Dsn("postgres");
  o.safe_config = "type postgresql";
  // Room for a slow server start on a loaded machine: up to 180 s.
  o.attempts = 1800;
  o.attempt_interval = 100ms;
  auto [ctx, cancel] = WithTimeout(zv::Context::Background(), 300s);
  auto started = std::async(std::launch::async, [&] { return NewDatabaseBearer(ctx, o); });

  const std::string retry = "[RETRY] Initiating database connection: ";
  bool retried = WaitForLine(*logger, retry, 120s);
  // Started from this thread whatever happened, so the bearer's thread can
  // always finish.
  auto start = s.Start();
  if (!retried || !start) cancel();  // the bearer gives up at once
  ASSERT_TRUE(retried) << logger->All();
  ASSERT_TRUE(start) << start.error().Text();
  auto first_failure = logger->Matching("Database ping failed with error");
  ASSERT_FALSE(first_failure.empty()) << logger->All();

  ASSERT_EQ(started.wait_for(240s), std::future_status::ready) << logger->All();
  auto bearer = started.get();
  ASSERT_TRUE(bearer.has_value()) << bearer.error().Text() << "\n" << logger->All();
  EXPECT_TRUE((*bearer)->Ping(ctx));
  auto rows = (*bearer)->ExecuteQuery(ctx, "SELECT $1::int + 1", std::vector<Value>{41});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ((*rows)[0].Int(0).value(), 42);
  // The success follows the retries: the connection came on a later attempt.
  auto lines = logger->LeveledLines();
  auto ok = std::find(lines.begin(), lines.end(), "debug Connection to (db config: type postgresql) successful");
  ASSERT_NE(ok, lines.end()) << logger->All();
  auto first_retry = std::find_if(lines.begin(), lines.end(),
                                  [&](const std::string& l) { return l.find(retry) != std::string::npos; });
  EXPECT_LT(first_retry, ok) << logger->All();
  (void)(*bearer)->Close();
}

// A role whose password holds quote, backslash, at, colon and semicolon,
// filled into a native connection string from the configuration: the bearer
// connects and no line shows the password.
TEST(DatabaseBearerServerTest, AwkwardPasswordConnectsAndIsNeverLogged) {
  const std::string password = "p'a\\b@c:d;e-Secret";
  for (Kind kind : {Kind::kPostgres, Kind::kMariadb}) {
    bool pg = kind == Kind::kPostgres;
    SCOPED_TRACE(pg ? "postgres" : "mariadb");
    auto [ctx, cancel] = WithTimeout(zv::Context::Background(), 60s);
    auto made = NewRoleDatabase(ctx, kind, "awk_", password);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    Server& s = *made->server;
    const std::string& role = made->role;

    // libpq takes the value quoted with ' and \ escaped; the MySQL form takes it raw.
    std::string value = password;
    if (pg) {
      value.clear();
      for (char c : password) {
        if (c == '\'' || c == '\\') value += '\\';
        value += c;
      }
      value = "'" + value + "'";
    }
    std::string url = pg ? "go:host=127.0.0.1 port=" + std::to_string(s.port()) + " user=" + role +
                               " password=${shared.database.password} dbname=" + made->db + " sslmode=disable"
                         : "go:" + role + ":${shared.database.password}@tcp(127.0.0.1:" + std::to_string(s.port()) +
                               ")/" + made->db;
    auto logger = std::make_shared<RecordingLogger>();
    DatabaseBearerOptions o;
    o.logger = logger;
    o.settings = [pg] {
      DatabaseSettings d;
      d.dialect = pg ? Dialect::kPostgres : Dialect::kMariadb;
      return d;
    };
    o.driver = s.Driver();
    o.safe_config = "masked";
    o.attempts = 3;
    o.attempt_interval = 100ms;
    o.resolve_url = [&](const zv::Context& c) {
      DatabaseUrlInputs in;
      in.url = url;
      in.get_config = [&](std::string_view key) -> Result<std::string> {
        if (key == "shared.database.password") return value;
        return Fail(Error("no such key"));
      };
      return GetDatabaseUrl(c, *logger, in);
    };
    auto bearer = NewDatabaseBearer(ctx, o);
    ASSERT_TRUE(bearer.has_value()) << bearer.error().Text();
    auto rows = (*bearer)->ExecuteQuery(ctx, "SELECT 1", {});
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    EXPECT_TRUE(logger->Matching("Secret").empty()) << logger->All();
    EXPECT_TRUE(logger->Has("debug Changing placeholder config ${shared.database.password}")) << logger->All();
    (void)(*bearer)->Close();
  }
}

// The same awkward password given as the configured user and password with a
// JDBC URL, as an installation configures it: the translation puts it into
// the native string, the bearer built from the record connects, and no line
// shows the password.
TEST(DatabaseBearerServerTest, JdbcUrlWithAwkwardPasswordConnects) {
  const std::string password = "q'x\\y@z:w;v-Secret";
  for (Kind kind : {Kind::kPostgres, Kind::kMariadb}) {
    bool pg = kind == Kind::kPostgres;
    SCOPED_TRACE(pg ? "postgres" : "mariadb");
    auto [ctx, cancel] = WithTimeout(zv::Context::Background(), 60s);
    auto made = NewRoleDatabase(ctx, kind, "jdbc_", password);
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    const std::string& role = made->role;
    auto cb = std::make_shared<testing::FixedConfigBearer>(
        testing::DatabaseConfig(pg ? model::DatabaseType::kPostgresql : model::DatabaseType::kMariadb,
                                made->JdbcUrl(), role, password, 3),
        "");
    testing::RecordingLoggerBearer lb;
    auto bearer = NewDatabaseBearer(ctx, cb, lb, nullptr);
    ASSERT_TRUE(bearer.has_value()) << bearer.error().Text() << "\n" << lb.logger->All();
    auto rows = (*bearer)->ExecuteQuery(ctx, pg ? "SELECT current_user" : "SELECT SUBSTRING_INDEX(CURRENT_USER(), '@', 1)", {});
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    auto who = (*rows)[0].Text(0);
    ASSERT_TRUE(who.has_value());
    EXPECT_EQ(who->value_or(""), role);
    EXPECT_TRUE(lb.logger->Matching("Secret").empty()) << lb.logger->All();
    EXPECT_TRUE(lb.logger->Has("Connection to (db config: ")) << lb.logger->All();
    (void)(*bearer)->Close();
  }
}

// With the agent switched on in the configuration, the start opens the
// type's instrumented driver: every statement is its own APM transaction and
// records its datastore segment under the server's product.
TEST(DatabaseBearerServerTest, ApmOnReportsEachStatementWithItsDatastoreSegment) {
  for (Kind kind : {Kind::kPostgres, Kind::kMariadb}) {
    bool pg = kind == Kind::kPostgres;
    SCOPED_TRACE(pg ? "postgres" : "mariadb");
    auto [ctx, cancel] = WithTimeout(zv::Context::Background(), 60s);
    auto made = NewRoleDatabase(ctx, kind, "apm_", "apm-pw");
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    model::Config config = testing::DatabaseConfig(
        pg ? model::DatabaseType::kPostgresql : model::DatabaseType::kMariadb, made->JdbcUrl(), made->role,
        "apm-pw", 3);
    config.NewRelic.Enabled = true;
    auto cb = std::make_shared<testing::FixedConfigBearer>(config, "");
    testing::RecordingLoggerBearer lb;
    EXPECT_EQ(DatabaseBearerOptionsFrom(cb, lb, nullptr, nullptr).driver, pg ? "nrpostgres" : "nrmysql");

    auto metrics = std::make_shared<RecordingLogger>();
    auto app = testing::ApmApplication(metrics);
    ASSERT_TRUE(app.has_value()) << app.error().Text();
    auto agent = commons::newrelic::AgentOf(*app, 1s);
    auto bearer = NewDatabaseBearer(ctx, cb, lb, agent);
    ASSERT_TRUE(bearer.has_value()) << bearer.error().Text() << "\n" << lb.logger->All();
    // A temporary table: the role may not create tables in the schema.
    auto created = (*bearer)->ExecuteStatement(ctx, "CREATE TEMPORARY TABLE apm_t (x INT)", {});
    ASSERT_TRUE(created.has_value()) << created.error().Text();
    auto rows = (*bearer)->ExecuteQuery(ctx, "SELECT 1", {});
    ASSERT_TRUE(rows.has_value()) << rows.error().Text();
    (*app)->Harvest();
    const std::string product = pg ? "Postgres" : "MySQL";
    const std::pair<const char*, const char*> reported[] = {{"CREATE TEMPORARY TABLE apm_t (x INT)", "CREATE"},
                                                            {"SELECT 1", "SELECT"}};
    for (const auto& [statement, op] : reported) {
      EXPECT_TRUE(metrics->Has(zv::format::Sprintf(R"(apm transaction app="md" name=%q count=1 errors=0)", statement)))
          << metrics->All();
      EXPECT_TRUE(metrics->Has(
          zv::format::Sprintf(R"(apm datastore app="md" product=%q operation=%q count=1 )", product, op)))
          << metrics->All();
    }
    (void)(*bearer)->Close();
    (void)agent->Close();
  }
}

}  // namespace
}  // namespace zv::metadata::base::db
