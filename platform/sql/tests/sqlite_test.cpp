#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/db.h"
#include "platform/sql/tests/conformance.h"
#include "platform/testing/sync.h"
#include "platform/testing/temp_dir.h"

namespace zv::platform::sql::testing {
namespace {

// A scratch folder for the process's database files, removed at exit.
struct Scratch {
  std::string File() { return dir.Path(fmt::format("db{}.sqlite", n++)); }
  platform::testing::TempDir dir{"zv-sqlite"};
  std::atomic<int> n{0};
};

Scratch& TheScratch() {
  static Scratch s;
  return s;
}

}  // namespace

const Backend& TheBackend() {
  static const Backend b = [] {
    Backend b;
    b.driver = "sqlite3";
    b.new_dsn = [] { return TheScratch().File() + "?_fk=yes&_busy_timeout=10000"; };
    b.ph = [](int) { return std::string("?"); };
    b.real = "REAL";
    b.is_duplicate = [](const DriverErrorDetail& d) { return d.native == 1555 || d.native == 2067; };
    b.concurrent_tx_reads = false;
    b.long_query = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT COUNT(*) FROM c";
    return b;
  }();
  return b;
}

namespace {

TEST(SqliteTest, DataSourceParameters) {
  struct Case {
    std::string dsn;
    bool ok;
  };
  const Case cases[] = {
      {"x.db?_fk=yes&_busy_timeout=10&_txlock=immediate&cache=shared", true},
      {"x.db?_txlock=sometimes", false},
      {"x.db?_busy_timeout=-1", false},
      {"x.db?_busy_timeout=abc", false},
      {"x.db?_fk=maybe", false},
      {"x.db?_journal_mode=WAL&_synchronous=NORMAL", true},
      {"x.db?_journal_mode=WAL;DROP", false},
      {"x.db?_unheard_of=1", false},
      {"x.db?mode=%zz", false},
      {":memory:", true},
      {"file:x.db?mode=ro", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(DB::Open("sqlite3", c.dsn).has_value(), c.ok);
  }
}

TEST(SqliteTest, OtherParametersReachSqliteAsUriParameters) {
  std::string file = TheScratch().File();
  TimedContext t;
  {
    auto rw = DB::Open("sqlite3", file);
    ASSERT_TRUE(rw.has_value());
    ASSERT_TRUE((*rw)->Exec(t.ctx, "CREATE TABLE r (v INTEGER)").has_value());
  }
  auto ro = DB::Open("sqlite3", file + "?mode=ro&_busy_timeout=100");
  ASSERT_TRUE(ro.has_value());
  EXPECT_TRUE((*ro)->Query(t.ctx, "SELECT COUNT(*) FROM r").has_value());
  auto w = (*ro)->Exec(t.ctx, "INSERT INTO r VALUES (1)");
  ASSERT_FALSE(w.has_value());
  const DriverErrorDetail* d = DetailOf(w.error());
  ASSERT_NE(d, nullptr) << w.error().Text();
  EXPECT_EQ(d->native, 8);  // SQLITE_READONLY
}

TEST(SqliteTest, MemoryDatabaseIsOneForThePool) {
  auto db = DB::Open("sqlite3", ":memory:");
  ASSERT_TRUE(db.has_value());
  (*db)->SetMaxIdleConns(0);  // every call gets a new connection
  TimedContext t;
  ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE m (v INTEGER)").has_value());
  ASSERT_TRUE((*db)->Exec(t.ctx, "INSERT INTO m VALUES (1)").has_value());
  auto r = (*db)->Query(t.ctx, "SELECT COUNT(*) FROM m");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)[0].Int(0).value(), 1);
  // A second pool has its own database.
  auto other = DB::Open("sqlite3", ":memory:");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE((*other)->Query(t.ctx, "SELECT COUNT(*) FROM m").has_value());
}

TEST(SqliteTest, ForeignKeysFollowTheParameter) {
  for (bool fk : {true, false}) {
    SCOPED_TRACE(fk);
    auto db = DB::Open("sqlite3", TheScratch().File() + (fk ? "?_fk=yes" : "?_fk=no"));
    ASSERT_TRUE(db.has_value());
    TimedContext t;
    ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE p (id INTEGER PRIMARY KEY)").has_value());
    ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE c (p INTEGER REFERENCES p(id))").has_value());
    EXPECT_EQ((*db)->Exec(t.ctx, "INSERT INTO c VALUES (7)").has_value(), !fk);
  }
}

TEST(SqliteTest, ImmediateTransactionsOnSharedCacheNeverSeeBusyOrLocked) {
  for (std::string file : {TheScratch().File(), std::string(":memory:")}) {
    SCOPED_TRACE(file);
    auto db = DB::Open("sqlite3", file + "?_busy_timeout=30000&_txlock=immediate&cache=shared");
    ASSERT_TRUE(db.has_value());
    TimedContext t(120);
    ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE n (id INTEGER PRIMARY KEY, v INTEGER)").has_value());
    std::atomic<int> failures{0};
    std::string first_error;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int th = 0; th < 16; ++th) {
      threads.emplace_back([&, th] {
        for (int i = 0; i < 25; ++i) {
          auto fail = [&](const Error& e) {
            failures.fetch_add(1);
            std::lock_guard lock(mu);
            if (first_error.empty()) first_error = e.Text();
          };
          auto tx = (*db)->Begin(t.ctx);
          if (!tx) {
            fail(tx.error());
            continue;
          }
          auto r = tx->Query(t.ctx, "SELECT COUNT(*) FROM n");
          if (!r) fail(r.error());
          auto w = tx->Exec(t.ctx, "INSERT INTO n (id, v) VALUES (?, ?)", {Value(th * 1000 + i), Value(i)});
          if (!w) fail(w.error());
          if (auto c = tx->Commit(t.ctx); !c) fail(c.error());
          // Plain reads beside the writers wait for them too.
          if (auto q = (*db)->Query(t.ctx, "SELECT MAX(v) FROM n"); !q) fail(q.error());
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << first_error;
    auto r = (*db)->Query(t.ctx, "SELECT COUNT(*) FROM n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].Int(0).value(), 16 * 25);
  }
}

// Threads reading through the pool until the fixture goes, as a busy
// program's handlers do.
class BusyReaders {
 public:
  BusyReaders(DB& db, const Context& ctx, std::string query, int threads = 6) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([&db, ctx, query, this] {
        while (!stop_.load()) {
          if (auto r = db.Query(ctx, query); !r) {
            std::lock_guard lock(mu_);
            if (errors_.empty()) errors_ = r.error().Text();
          }
        }
      });
    }
  }
  ~BusyReaders() { Stop(); }
  // The first error the readers met, or "".
  std::string Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::string errors_;
};

// A connection of its own to the file, as another program would open it:
// its own cache, so it meets the pool only at the file's locks.
struct Foreign {
  explicit Foreign(const std::string& file, int busy_ms) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_PRIVATECACHE, nullptr);
    sqlite3_busy_timeout(db, busy_ms);
    Exec("PRAGMA synchronous = OFF");  // its writes take microseconds, not a disk's flush
  }
  ~Foreign() { sqlite3_close_v2(db); }
  int Exec(const std::string& text) { return sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr); }
  sqlite3* db = nullptr;
};

TEST(SqliteTest, SharedCacheReadersLetAnotherProgramWriteAndSeeItsRows) {
  struct Case {
    std::string params;
    bool busy;  // reads run beside all along
  };
  // In WAL mode a shared cache reads at the snapshot of the reader that came
  // first, so a read is sure to see the last write only when none overlap.
  const Case cases[] = {{"", true}, {"", false}, {"&_journal_mode=WAL", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params + (c.busy ? " busy" : ""));
    const std::string file = TheScratch().File();
    auto db = DB::Open("sqlite3", file + "?_busy_timeout=10000&_txlock=immediate&cache=shared" + c.params);
    ASSERT_TRUE(db.has_value());
    TimedContext t(120);
    ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE f (id INTEGER PRIMARY KEY)").has_value());
    std::optional<BusyReaders> readers;
    if (c.busy) readers.emplace(**db, t.ctx, "SELECT COUNT(*) FROM f");
    Foreign other(file, 10000);
    for (int i = 1; i <= 20; ++i) {
      ASSERT_TRUE((*db)->Query(t.ctx, "SELECT COUNT(*) FROM f").has_value());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // time for whatever that read set going
      ASSERT_EQ(other.Exec(fmt::format("BEGIN IMMEDIATE; INSERT INTO f VALUES ({}); COMMIT", i)), SQLITE_OK)
          << sqlite3_errmsg(other.db);
      // The pool's next read sees it: nothing it holds keeps an old view.
      auto r = (*db)->Query(t.ctx, "SELECT COUNT(*) FROM f");
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ((*r)[0].Int(0).value(), i);
    }
    if (readers) {
      EXPECT_EQ(readers->Stop(), "");
    }
  }
}

TEST(SqliteTest, SchemaChangesGetPastBusySharedCacheReaders) {
  for (bool in_transaction : {false, true}) {  // one at a time, or several in one, as migrations run
    SCOPED_TRACE(in_transaction);
    auto db = DB::Open("sqlite3", TheScratch().File() + "?_busy_timeout=10000&_txlock=immediate&cache=shared");
    ASSERT_TRUE(db.has_value());
    TimedContext t(120);
    ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE s0 (v INTEGER)").has_value());
    BusyReaders readers(**db, t.ctx, "SELECT COUNT(*) FROM s0");
    for (int i = 1; i <= 10; i += 2) {
      auto change = [&](auto& on) {
        for (int k = i; k < i + 2; ++k) {
          auto r = on.Exec(t.ctx, fmt::format("CREATE TABLE s{} (v INTEGER)", k));
          ASSERT_TRUE(r.has_value()) << r.error().Text();
        }
      };
      if (!in_transaction) {
        change(**db);
        continue;
      }
      auto tx = (*db)->Begin(t.ctx);
      ASSERT_TRUE(tx.has_value()) << tx.error().Text();
      change(*tx);
      auto c = tx->Commit(t.ctx);
      ASSERT_TRUE(c.has_value()) << c.error().Text();
    }
    EXPECT_EQ(readers.Stop(), "");
  }
}

TEST(SqliteTest, AnIdleSharedCachePoolHoldsNoLock) {
  const std::string file = TheScratch().File();
  auto db = DB::Open("sqlite3", file + "?_busy_timeout=10000&cache=shared");
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE i (v INTEGER)").has_value());
  {
    BusyReaders readers(**db, t.ctx, "SELECT COUNT(*) FROM i");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the readers' load under test
    EXPECT_EQ(readers.Stop(), "");
  }
  // Soon after the last statement another program has the file to itself,
  // without waiting for it.
  Foreign other(file, 0);
  int rc = SQLITE_BUSY;
  platform::testing::Eventually([&] { return (rc = other.Exec("BEGIN EXCLUSIVE")) == SQLITE_OK; },
                                std::chrono::seconds(5));
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(other.db);
  EXPECT_EQ(other.Exec("COMMIT"), SQLITE_OK);
}

TEST(PoolTest, ConnectionsRetireAfterTheirLifetime) {
  auto db = DB::Open("sqlite3", TheScratch().File());
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  ASSERT_TRUE((*db)->Query(t.ctx, "SELECT 1").has_value());
  auto reuse = (*db)->Stats().prepares;
  ASSERT_TRUE((*db)->Query(t.ctx, "SELECT 1").has_value());
  EXPECT_EQ((*db)->Stats().prepares, reuse);  // same connection, cached statement
  (*db)->SetConnMaxLifetime(std::chrono::nanoseconds(1));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE((*db)->Query(t.ctx, "SELECT 1").has_value());
    EXPECT_EQ((*db)->Stats().prepares, reuse + i);  // a new connection each time
  }
  EXPECT_EQ((*db)->Stats().idle, 0);
}

TEST(PoolTest, IdleLimitClosesSurplusConnections) {
  auto db = DB::Open("sqlite3", TheScratch().File());
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  std::vector<Tx> txs;
  for (int i = 0; i < 3; ++i) txs.push_back((*db)->Begin(t.ctx).value());
  EXPECT_EQ((*db)->Stats().open, 3);
  for (auto& tx : txs) ASSERT_TRUE(tx.Rollback(t.ctx).has_value());
  EXPECT_EQ((*db)->Stats().idle, 2);  // the default keeps two
  EXPECT_EQ((*db)->Stats().open, 2);
  (*db)->SetMaxIdleConns(0);
  EXPECT_EQ((*db)->Stats().open, 0);
}

// A health check opens no connection while every one made is in use (one
// more might wait for the locks those wait for); with none made, or one
// idle, it checks on a connection.
TEST(PoolTest, PingWithEveryMadeConnectionInUseOpensNoOther) {
  auto db = DB::Open("sqlite3", TheScratch().File());
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  ASSERT_TRUE((*db)->Ping(t.ctx).has_value());
  EXPECT_EQ((*db)->Stats().open, 1);
  std::vector<Tx> txs;
  for (int i = 0; i < 2; ++i) txs.push_back((*db)->Begin(t.ctx).value());
  EXPECT_EQ((*db)->Stats().idle, 0);
  ASSERT_TRUE((*db)->Ping(t.ctx).has_value());
  EXPECT_EQ((*db)->Stats().open, 2);
  ASSERT_TRUE(txs.back().Rollback(t.ctx).has_value());
  ASSERT_TRUE((*db)->Ping(t.ctx).has_value());  // on the idle one
  EXPECT_EQ((*db)->Stats().open, 2);
  EXPECT_EQ((*db)->Stats().idle, 1);
}

TEST(PoolTest, ThreadsShareOneTransactionOneCallAtATime) {
  auto db = DB::Open("sqlite3", TheScratch().File() + "?_txlock=immediate");
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE s (v INTEGER)").has_value());
  auto tx = (*db)->Begin(t.ctx);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(t.ctx, "INSERT INTO s VALUES (1)").has_value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = tx->Query(t.ctx, "SELECT COUNT(*) FROM s");
        if (!r || (*r)[0].Int(0).value() != 1) wrong.fetch_add(1);  // sees its own uncommitted row
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ((*db)->Stats().open, 1);
  ASSERT_TRUE(tx->Commit(t.ctx).has_value());
}

TEST(PoolTest, HeldCallsShareOneConnectionUntilTheHoldEnds) {
  auto db = DB::Open("sqlite3", TheScratch().File());
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE h (v INTEGER)").has_value());
  (*db)->SetMaxIdleConns(0);  // unheld, every call opens a connection of its own
  {
    ConnectionHold hold(t.ctx);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE((*db)->Exec(hold.context(), "INSERT INTO h VALUES (?)", {Value(i)}).has_value());
      auto r = (*db)->Query(hold.context(), "SELECT COUNT(*) FROM h");
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ((*r)[0].Int(0).value(), i + 1);  // each call sees what the last committed
      EXPECT_EQ((*db)->Stats().open, 1);
      EXPECT_EQ((*db)->Stats().idle, 0);  // held, not idle
    }
    // Another thread's calls do not use the hold.
    std::thread([&] {
      EXPECT_TRUE((*db)->Query(hold.context(), "SELECT 1").has_value());
      EXPECT_EQ((*db)->Stats().open, 1);
    }).join();
    // A hold serves the first DB it meets; another DB uses its own pool.
    auto other = DB::Open("sqlite3", TheScratch().File());
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->Query(hold.context(), "SELECT 1").has_value());
    EXPECT_EQ((*other)->Stats().open, 1);
    EXPECT_EQ((*other)->Stats().idle, 1);
  }
  EXPECT_EQ((*db)->Stats().open, 0);  // given back at the end, and closed by the idle limit
  ASSERT_TRUE((*db)->Query(t.ctx, "SELECT 1").has_value());
}

// With every connection taken, a held one sitting unused is handed over
// instead of making the caller wait: a transaction on the holder's own thread,
// a call of another thread, and a hold still in use afterwards.
TEST(PoolTest, HeldConnectionGoesToWhoeverWouldWait) {
  auto db = DB::Open("sqlite3", TheScratch().File());
  ASSERT_TRUE(db.has_value());
  (*db)->SetMaxOpenConns(1);
  TimedContext t;
  ConnectionHold hold(t.ctx);
  ASSERT_TRUE((*db)->Exec(hold.context(), "CREATE TABLE w (v INTEGER)").has_value());
  TimedContext brief(2);
  auto tx = (*db)->Begin(brief.ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  ASSERT_TRUE(tx->Exec(brief.ctx, "INSERT INTO w VALUES (1)").has_value());
  ASSERT_TRUE(tx->Commit(brief.ctx).has_value());
  std::thread([&] {
    TimedContext mine(2);
    auto r = (*db)->Query(mine.ctx, "SELECT COUNT(*) FROM w");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)[0].Int(0).value(), 1);
  }).join();
  auto r = (*db)->Query(hold.context(), "SELECT COUNT(*) FROM w");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*db)->Stats().open, 1);
}

TEST(PoolTest, HoldEndingAfterCloseClosesItsConnection) {
  auto db = DB::Open("sqlite3", TheScratch().File());
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  {
    ConnectionHold hold(t.ctx);
    ASSERT_TRUE((*db)->Query(hold.context(), "SELECT 1").has_value());
    (*db)->Close();
    auto r = (*db)->Query(hold.context(), "SELECT 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "sql: database is closed");
    EXPECT_EQ((*db)->Stats().open, 1);
  }
  EXPECT_EQ((*db)->Stats().open, 0);
}

// As on the other engines: LIKE tells letter case apart (a path "org" is
// not "Org"), and LOWER of a column meets a pattern lowered by the program.
TEST(SqliteTest, LikeIsCaseSensitiveAndLowerIsUnicode) {
  auto db = DB::Open("sqlite3", TheScratch().File());
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE p (v TEXT)").has_value());
  for (const char* v : {"org/lib", "Org/lib", "Ökologie", "ökologie"}) {
    ASSERT_TRUE((*db)->Exec(t.ctx, "INSERT INTO p (v) VALUES (?)", {Value(v)}).has_value());
  }
  auto count = [&](const std::string& where, const std::string& arg) {
    auto r = (*db)->Query(t.ctx, "SELECT COUNT(*) FROM p WHERE " + where, {Value(arg)});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? (*r)[0].Int(0).value().value_or(-1) : -1;
  };
  EXPECT_EQ(count("v LIKE ? ESCAPE '^'", "org/%"), 1);
  EXPECT_EQ(count("v LIKE ?", "ökologie"), 1);
  EXPECT_EQ(count("LOWER(v) LIKE ?", "ökologie"), 2);
  EXPECT_EQ(count("LOWER(v) = ?", "org/lib"), 2);
  auto null = (*db)->Query(t.ctx, "SELECT LOWER(NULL)");
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE((*null)[0].Text(0).value().has_value());
}

// A lock wait of the shared cache that runs out reports the lock, not the
// cleared state of the handle ("not an error").
TEST(SqliteTest, ASharedCacheLockWaitThatTimesOutSaysTheTableIsLocked) {
  auto db = DB::Open("sqlite3", TheScratch().File() + "?_busy_timeout=50&cache=shared");
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE l (v INTEGER)").has_value());
  auto tx = (*db)->Begin(t.ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  ASSERT_TRUE(tx->Exec(t.ctx, "INSERT INTO l (v) VALUES (1)").has_value());
  auto blocked = (*db)->Query(t.ctx, "SELECT COUNT(*) FROM l");
  ASSERT_FALSE(blocked.has_value());
  const DriverErrorDetail* d = DetailOf(blocked.error());
  ASSERT_NE(d, nullptr) << blocked.error().Text();
  EXPECT_EQ(d->native, SQLITE_LOCKED_SHAREDCACHE) << blocked.error().Text();
  EXPECT_EQ(d->message, "database table is locked") << blocked.error().Text();
  EXPECT_TRUE(MayPassOnRetry(blocked.error()));
  EXPECT_TRUE(tx->Rollback(t.ctx).has_value());
}

TEST(SqliteTest, ArgumentCountMustMatch) {
  auto db = DB::Open("sqlite3", ":memory:");
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  EXPECT_FALSE((*db)->Query(t.ctx, "SELECT ?, ?", {Value(1)}).has_value());
  auto two = (*db)->Query(t.ctx, "SELECT ?, ?", {Value(1), Value("a")});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ((*two)[0].Text(1).value(), "a");
}

}  // namespace
}  // namespace zv::platform::sql::testing
