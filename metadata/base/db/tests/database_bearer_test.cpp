#include "metadata/base/db/database_bearer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "commons/log/testing/recording_logger.h"
#include "commons/newrelic/apm.h"
#include "metadata/base/db/context_keys.h"
#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/base/db/tx.h"
#include "platform/format/format.h"
#include "platform/testing/temp_dir.h"

namespace zv::metadata::base::db {
namespace {

using namespace std::chrono_literals;
using commons::log::testing::RecordingLogger;

using platform::testing::TempDir;

struct Harness {
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  DatabaseSettings settings;
  std::atomic<std::int64_t> step_ns{0};  // each clock reading advances by this much
  std::atomic<std::int64_t> clock_ns{0};

  DatabaseBearerOptions Options(std::string driver, std::string url) {
    DatabaseBearerOptions o;
    o.logger = logger;
    o.settings = [this] { return settings; };
    o.driver = std::move(driver);
    o.native_url = std::move(url);
    o.safe_config = "type sqlite";
    o.attempts = 2;
    o.attempt_interval = 10ms;
    o.now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock_ns.fetch_add(step_ns) + step_ns));
    };
    return o;
  }
};

const std::string kSqliteParams = "?_fk=yes&_busy_timeout=5000&_txlock=immediate&cache=shared";

class SqliteBearerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    auto b = NewDatabaseBearer(zv::Context::Background(),
                               s_.Options("sqlite3", dir_.Path() + "/data/sqlite.db" + kSqliteParams));
    ASSERT_TRUE(b.has_value()) << b.error().Text() << "\n" << s_.logger->All();
    bearer_ = *b;
    ASSERT_TRUE(bearer_->ExecuteStatement(bg_, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", {}));
  }
  void TearDown() override {
    if (bearer_) (void)bearer_->Close();
  }
  std::int64_t Count() {
    auto rows = bearer_->ExecuteQuery(bg_, "SELECT COUNT(*) FROM t", {});
    return rows ? (*rows)[0].Int(0).value().value_or(-1) : -1;
  }

  TempDir dir_;
  Harness s_;
  zv::Context bg_ = zv::Context::Background();
  std::shared_ptr<DatabaseBearer> bearer_;
};

TEST_F(SqliteBearerTest, DataFolderIsPrivate) {
  struct stat st{};
  ASSERT_EQ(::stat((dir_.Path() + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/data/sqlite.db"));
  EXPECT_TRUE(s_.logger->Has("info Connecting to (db config: type sqlite)")) << s_.logger->All();
}

TEST_F(SqliteBearerTest, StatementsAndQueriesGiveEverySlotBack) {
  Value args[] = {1, "a"};
  ASSERT_EQ(bearer_->ExecuteStatement(bg_, "INSERT INTO t (id, name) VALUES (?, ?)", args).value_or(-1), 1);
  // A driver error gives the slot back too.
  auto dup = bearer_->ExecuteStatement(bg_, "INSERT INTO t (id, name) VALUES (?, ?)", args);
  EXPECT_FALSE(dup.has_value());
  auto bad = bearer_->ExecuteQuery(bg_, "SELECT nope FROM t", {});
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(Count(), 1);
  // All 100 slots are free again: a child of 1 shows them.
  auto child = bearer_->WithChildConnectionSemaphore(bg_, 1);
  auto sem = GetConnectionSemaphore(child, nullptr);
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(sem->String(), "1/100");
  // Arguments are never logged.
  EXPECT_TRUE(s_.logger->Matching("\"a\"").empty());
  EXPECT_TRUE(s_.logger->Has("debug Executing statement INSERT INTO t (id, name) VALUES (?, ?) on transaction <nil>"))
      << s_.logger->All();
}

TEST_F(SqliteBearerTest, ReadOnlyContextRefusesStatements) {
  auto ro = bg_.WithValue(kReadOnly, true);
  auto n = bearer_->ExecuteStatement(ro, "DELETE FROM t", {});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "failed to execute statement - read only context");
  EXPECT_TRUE(s_.logger->Matching("Acquiring connection for statement DELETE").empty());
  EXPECT_TRUE(bearer_->ExecuteQuery(ro, "SELECT 1", {}).has_value());
}

TEST_F(SqliteBearerTest, TransactionsCommitAndRollBack) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "rollback" : "commit");
    ASSERT_TRUE(bearer_->ExecuteStatement(bg_, "DELETE FROM t", {}));
    auto ctx = WithTransaction(bg_, *s_.logger, *bearer_);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    auto id = GetTransaction(*ctx).second;
    ASSERT_TRUE(id.has_value());
    Status got = RunInTransaction(*ctx, *bearer_, *s_.logger, [&]() -> Status {
      Value args[] = {5, "x"};
      if (auto n = bearer_->ExecuteStatement(*ctx, "INSERT INTO t (id, name) VALUES (?, ?)", args); !n) {
        return Fail(n.error());
      }
      return fail ? Status(Fail(Error("work failed"))) : Ok();
    });
    EXPECT_EQ(got.has_value(), !fail);
    EXPECT_EQ(Count(), fail ? 0 : 1);
    EXPECT_TRUE(s_.logger->Has("debug Executing statement INSERT INTO t (id, name) VALUES (?, ?) on transaction " +
                               std::to_string(*id)))
        << s_.logger->All();
    EXPECT_TRUE(s_.logger->Has("trace Reusing connection from transaction " + std::to_string(*id)));
  }
  auto child = bearer_->WithChildConnectionSemaphore(bg_, 1);
  EXPECT_EQ(GetConnectionSemaphore(child, nullptr)->String(), "1/100");
}

TEST_F(SqliteBearerTest, SlowStatementLine) {
  struct Case {
    std::chrono::nanoseconds threshold, took;
    bool logged;
  };
  const Case cases[] = {
      {5s, 6s, true}, {5s, 5s, false}, {5s, 5s + 1ns, true}, {0s, 6s, false}, {-1s, 6s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold.count()) + "ns threshold, " + std::to_string(c.took.count()) + "ns");
    s_.settings.slow_queries_threshold = c.threshold;
    s_.step_ns = c.took.count();
    std::size_t before = s_.logger->Matching("Slow query detected").size();
    ASSERT_TRUE(bearer_->ExecuteQuery(bg_, "SELECT 1", {}));
    s_.step_ns = 0;
    EXPECT_EQ(s_.logger->Matching("Slow query detected").size() - before, c.logged ? 1u : 0u) << s_.logger->All();
  }
  EXPECT_TRUE(s_.logger->Has("info Slow query detected (6s) - SELECT 1")) << s_.logger->All();
}

TEST_F(SqliteBearerTest, ParallelSelectEnabled) {
  struct Case {
    bool disabled;
    Dialect d;
    const char* force;
    bool want;
  };
  const Case cases[] = {
      {true, Dialect::kPostgres, nullptr, false},  {false, Dialect::kPostgres, nullptr, true},
      {false, Dialect::kPostgres, "true", false},  {false, Dialect::kPostgres, "false", true},
      {false, Dialect::kMssql, nullptr, false},
  };
  for (const Case& c : cases) {
    s_.settings.disable_parallel_select = c.disabled;
    s_.settings.dialect = c.d;
    zv::Context ctx = c.force ? bg_.WithValue(kForceNoParallel, std::string(c.force)) : bg_;
    EXPECT_EQ(bearer_->GetFeatures().ParallelSelectEnabled(ctx), c.want);
  }
  s_.settings.dialect = Dialect::kSqlite;
}

TEST_F(SqliteBearerTest, ApmReportsEveryStatementWhenOn) {
  auto metrics = std::make_shared<RecordingLogger>();
  auto app = testing::ApmApplication(metrics);
  ASSERT_TRUE(app.has_value()) << app.error().Text();
  auto agent = commons::newrelic::AgentOf(*app, 1s);
  // The instrumented driver, as the start picks it with the agent on.
  DatabaseBearerOptions o = s_.Options("nrsqlite3", ":memory:");
  o.agent = agent;
  auto b = NewDatabaseBearer(bg_, o);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  for (bool on : {false, true}) {
    s_.settings.apm_enabled = on;
    ASSERT_TRUE((*b)->ExecuteQuery(bg_, on ? "select 2" : "select 1", {}));
  }
  EXPECT_FALSE((*b)->ExecuteStatement(bg_, "DELETE FROM missing", {}).has_value());
  // Inside a transaction the statement is still its own APM transaction.
  auto in_tx = WithTransaction(bg_, *s_.logger, **b);
  ASSERT_TRUE(in_tx.has_value()) << in_tx.error().Text();
  ASSERT_TRUE(RunInTransaction(*in_tx, **b, *s_.logger, [&]() -> Status {
    auto n = (*b)->ExecuteStatement(*in_tx, "CREATE TABLE u (x)", {});
    return n ? Ok() : Status(Fail(n.error()));
  }));
  s_.settings.apm_enabled = false;
  (*app)->Harvest();
  EXPECT_TRUE(metrics->Has("name=\"select 2\" count=1 errors=0")) << metrics->All();
  EXPECT_TRUE(metrics->Has("name=\"DELETE FROM missing\" count=1 errors=1")) << metrics->All();
  EXPECT_TRUE(metrics->Has("name=\"CREATE TABLE u (x)\" count=1 errors=0")) << metrics->All();
  EXPECT_TRUE(metrics->Matching("select 1").empty()) << metrics->All();
  // Each statement's datastore segment, the failed one included; the one run
  // with the agent off records none.
  for (const char* op : {"SELECT", "DELETE", "CREATE"}) {
    std::string line = zv::format::Sprintf(R"(apm datastore app="md" product="SQLite" operation=%q count=1 )", op);
    EXPECT_TRUE(metrics->Has(line)) << line << "\n" << metrics->All();
  }
  (void)(*b)->Close();
  (void)agent->Close();
}

TEST(DatabaseBearerStartTest, FailuresEndTheStart) {
  struct Case {
    const char* name;
    Dialect d;
    std::string driver, url;
    int max_open;
    std::vector<std::string> lines;  // in this order
  };
  const Case cases[] = {
      {"closed port", Dialect::kPostgres, "postgres",
       "host=127.0.0.1 port=1 user=u password='pw-secret' dbname=x sslmode=disable connect_timeout=5", 100,
       {"panic Could not initialize database (db config: type sqlite): error connecting to database. giving up"}},
      {"oracle without its library", Dialect::kOracle, "oracle", "u/pw-secret@127.0.0.1:1/x", 100,
       {"error Oracle database support libraries are missing.", "panic Could not initialize database"}},
      {"no open connections", Dialect::kSqlite, "sqlite3", ":memory:", 0,
       {"panic Database MaxOpenConnections should be at least 1 (0)"}},
      {"unresolvable url", Dialect::kPostgres, "postgres", "", 100,
       {"debug Init db with config", "panic Could not initialize database (db config: type sqlite): could not derive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness s;
    s.settings.dialect = c.d;
    s.settings.max_open_connections = c.max_open;
    DatabaseBearerOptions o = s.Options(c.driver, c.url);
    if (c.url.empty()) {
      o.resolve_url = [](const zv::Context&) -> Result<std::string> {
        return Fail(Error("could not derive db properties from system yaml: Type: postgresql, Url: "));
      };
    }
    auto b = NewDatabaseBearer(zv::Context::Background(), o);
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(s.logger->Matching("Connecting to").empty() == c.url.empty()) << s.logger->All();
    auto lines = s.logger->LeveledLines();
    std::size_t at = 0;
    for (const std::string& want : c.lines) {
      while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
      EXPECT_LT(at, lines.size()) << "missing in order: " << want << "\n" << s.logger->All();
    }
    EXPECT_TRUE(s.logger->Matching("pw-secret").empty()) << s.logger->All();
  }
}

TEST(DatabaseBearerStartTest, MemoryDatabaseMakesNoFolder) {
  EXPECT_TRUE(MakeSqliteDirectory(":memory:"));
  TempDir dir;
  ASSERT_TRUE(MakeSqliteDirectory(dir.Path() + "/x/y/sqlite.db" + kSqliteParams));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/x/y"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/x/y/sqlite.db"));
}

TEST(OfflineBearerTest, BuildersCarryTheDialectsPlaceholders) {
  struct Case {
    Dialect d;
    const char* insert;
  };
  const Case cases[] = {
      {Dialect::kSqlite, "INSERT INTO md_licenses (id,name) VALUES (?,?)"},
      {Dialect::kMysql, "INSERT INTO md_licenses (id,name) VALUES (?,?)"},
      {Dialect::kMariadb, "INSERT INTO md_licenses (id,name) VALUES (?,?)"},
      {Dialect::kPostgres, "INSERT INTO md_licenses (id,name) VALUES ($1,$2)"},
      {Dialect::kOracle, "INSERT INTO md_licenses (id,name) VALUES (:1,:2)"},
      {Dialect::kMssql, "INSERT INTO md_licenses (id,name) VALUES (@p1,@p2)"},
  };
  for (const Case& c : cases) {
    auto bearer = NewOfflineDatabaseBearer(c.d);
    EXPECT_EQ(bearer->DbType(), c.d);
    auto st = bearer->GetStmtBuilder().Insert("md_licenses").Columns({"id", "name"}).Values({1, "mit"}).ToSql();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->text, c.insert);
    EXPECT_FALSE(bearer->ExecuteQuery(zv::Context::Background(), "SELECT 1", {}).has_value());
  }
}

}  // namespace
}  // namespace zv::metadata::base::db
