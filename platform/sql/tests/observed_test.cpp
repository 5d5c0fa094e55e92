#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/sql/db.h"
#include "platform/sql/observer.h"
#include "platform/sql/tests/conformance.h"

namespace zv::platform::sql::testing {
namespace {

const ContextKey<std::string> kCaller{"observed-test-caller"};

// What an observer was told, with the caller's context value.
struct Seen {
  std::string text;
  StatementKind kind;
  bool failed;
  std::string caller;
};

struct Recorder {
  std::mutex mu;
  std::vector<Seen> seen;  // guarded by mu

  StatementObserver Observer() {
    return [this](const Context& ctx, const StatementEvent& e) {
      const std::string* caller = ctx.Value(kCaller);
      std::lock_guard lock(mu);
      seen.push_back({std::string(e.text), e.kind, e.failed, caller != nullptr ? *caller : "<none>"});
    };
  }
  std::vector<Seen> Take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

// Collects the first cell of each row.
struct FirstCells final : RowSink {
  void Start(const std::shared_ptr<const std::vector<std::string>>&) override { cells.clear(); }
  void Row(std::span<const CellView> row) override { cells.push_back(row[0].int_value); }
  std::vector<std::int64_t> cells;
};

TEST(ObservedDriverTest, ReportsEveryStatementWithTheCallersContext) {
  Recorder rec;
  ASSERT_TRUE(RegisterObservedDriver("observed-sqlite", "sqlite3", rec.Observer()));
  auto opened = DB::Open("observed-sqlite", ":memory:");
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  DB& db = **opened;
  TimedContext t;
  Context ctx = t.ctx.WithValue(kCaller, std::string("caller"));

  struct Case {
    std::string text;
    StatementKind kind;
    bool failed;
  };
  const Case cases[] = {
      {"CREATE TABLE t (x INTEGER)", StatementKind::kExec, false},
      {"INSERT INTO t VALUES (1), (2)", StatementKind::kExec, false},
      {"SELECT x FROM t ORDER BY x", StatementKind::kQuery, false},
      {"SELECT x FROM t ORDER BY x", StatementKind::kQuery, false},  // again, from the statement cache
      {"SELECT nope FROM t", StatementKind::kQuery, true},            // refused when prepared
      {"INSERT INTO t VALUES (?)", StatementKind::kExec, true},       // prepared, fails to run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool ok = c.kind == StatementKind::kQuery ? db.Query(ctx, c.text).has_value() : db.Exec(ctx, c.text).has_value();
    EXPECT_NE(ok, c.failed);
    auto seen = rec.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, c.text);
    EXPECT_EQ(seen[0].kind, c.kind);
    EXPECT_EQ(seen[0].failed, c.failed);
    EXPECT_EQ(seen[0].caller, "caller");
  }

  // The results pass through unchanged, streamed or in a transaction.
  FirstCells sink;
  ASSERT_TRUE(db.QueryInto(ctx, "SELECT x FROM t ORDER BY x", {}, sink));
  EXPECT_EQ(sink.cells, (std::vector<std::int64_t>{1, 2}));
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx.has_value());
  auto n = tx->Exec(ctx.WithValue(kCaller, std::string("in tx")), "UPDATE t SET x = x + 10");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  ASSERT_TRUE(tx->Commit(ctx));
  auto seen = rec.Take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, StatementKind::kQuery);
  EXPECT_EQ(seen[1].text, "UPDATE t SET x = x + 10");
  EXPECT_EQ(seen[1].caller, "in tx");
  EXPECT_FALSE(seen[1].failed);
}

TEST(ObservedDriverTest, RefusesWhatItCannotServe) {
  Recorder rec;
  ASSERT_TRUE(RegisterObservedDriver("observed-ok", "sqlite3", rec.Observer()));
  struct Case {
    const char* what;
    std::string name, base;
    bool with_observer;
  };
  const Case cases[] = {
      {"unknown base", "observed-x", "nosuch", true},
      {"observed base", "observed-y", "observed-ok", true},
      {"plain name taken", "sqlite3", "postgres", true},
      {"no name", "", "sqlite3", true},
      {"no observer", "observed-z", "sqlite3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = RegisterObservedDriver(c.name, c.base, c.with_observer ? rec.Observer() : StatementObserver());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidArgument);
  }
  auto never = DB::Open("observed-x", ":memory:");
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Text(), "sql: unknown driver \"observed-x\"");
  // The base driver's data source checks still apply.
  EXPECT_FALSE(DB::Open("observed-ok", "x.db?_fk=maybe").has_value());
}

TEST(ObservedDriverTest, PlainDriverIsNotObserved) {
  Recorder rec;
  ASSERT_TRUE(RegisterObservedDriver("observed-beside-plain", "sqlite3", rec.Observer()));
  auto db = DB::Open("sqlite3", ":memory:");
  ASSERT_TRUE(db.has_value());
  TimedContext t;
  ASSERT_TRUE((*db)->Exec(t.ctx, "CREATE TABLE t (x)").has_value());
  ASSERT_TRUE((*db)->Query(t.ctx, "SELECT x FROM t").has_value());
  EXPECT_TRUE(rec.Take().empty());
}

}  // namespace
}  // namespace zv::platform::sql::testing
