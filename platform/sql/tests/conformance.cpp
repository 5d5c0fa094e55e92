#include "platform/sql/tests/conformance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/testing/sync.h"

namespace zv::platform::sql::testing {

TimedContext::TimedContext(int seconds)
    : TimedContext(WithTimeout(Context::Background(), std::chrono::seconds(seconds))) {}

std::unique_ptr<DB> OpenFresh() {
  auto db = DB::Open(TheBackend().driver, TheBackend().new_dsn());
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Text());
  return db ? std::move(*db) : nullptr;
}

namespace {

const Backend& B() { return TheBackend(); }

// Each engine's binary names the suite after itself, so test names stay
// unique across binaries.
#ifndef ZV_SQL_SUITE
#define ZV_SQL_SUITE ConformanceTest
#endif

class ZV_SQL_SUITE : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = OpenFresh();
    ASSERT_NE(db_, nullptr);
    auto r = db_->Exec(t_.ctx, fmt::format("CREATE TABLE t (id {} PRIMARY KEY, i {}, d {}, s {}, b {}, k {} UNIQUE)",
                                           B().bigint, B().bigint, B().real, B().text, B().blob, B().key_text));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  std::string Insert() const {
    return fmt::format("INSERT INTO t (id, i, d, s, b, k) VALUES ({}, {}, {}, {}, {}, {})", B().ph(1), B().ph(2),
                       B().ph(3), B().ph(4), B().ph(5), B().ph(6));
  }
  std::string SelectById() const { return fmt::format("SELECT i, d, s, b, k FROM t WHERE id = {}", B().ph(1)); }

  void Put(std::int64_t id, Value i, Value d, Value s, Value b, Value k) {
    auto r = db_->Exec(t_.ctx, Insert(), {Value(id), i, d, s, b, k});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, 1);
  }

  Rows Get(std::int64_t id) {
    auto r = db_->Query(t_.ctx, SelectById(), {Value(id)});
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : Rows();
  }

  std::int64_t Count(const Context& ctx) {
    auto r = db_->Query(ctx, "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? r->operator[](0).Int(0).value().value_or(-1) : -1;
  }

  TimedContext t_;
  std::unique_ptr<DB> db_;
};

TEST_F(ZV_SQL_SUITE, Int64LimitsRoundTrip) {
  const std::int64_t values[] = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                 0, -1, 1LL << 53 | 1};
  std::int64_t id = 0;
  for (auto v : values) {
    Put(++id, Value(v), Value(), Value(), Value(), Value());
    Rows rows = Get(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Int(0).value(), v);
  }
  // Bound as an argument in a comparison too, not only stored.
  auto r = db_->Query(t_.ctx, fmt::format("SELECT id FROM t WHERE i = {}", B().ph(1)),
                      {Value(std::numeric_limits<std::int64_t>::min())});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Int(0).value(), 1);
}

TEST_F(ZV_SQL_SUITE, NullsInEveryTypeReadAsNull) {
  Put(1, Value(), Value(), Value(), Value(), Value());
  Rows rows = Get(1);
  ASSERT_EQ(rows.size(), 1u);
  for (std::size_t c = 0; c < 5; ++c) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(rows[0].IsNull(c));
    EXPECT_EQ(rows[0].Text(c).value(), std::nullopt);
  }
  EXPECT_EQ(rows[0].Int(0).value(), std::nullopt);
  EXPECT_EQ(rows[0].Double(1).value(), std::nullopt);
  EXPECT_EQ(rows[0].Bytes(3).value(), std::nullopt);
}

TEST_F(ZV_SQL_SUITE, TextAndDoublesRoundTrip) {
  const std::string texts[] = {"", "plain", "\xF0\x9F\x98\x80 smile", "\xF0\x9D\x84\x9E clef \xC3\xBC",
                               std::string(70000, 'x')};
  std::int64_t id = 0;
  for (const auto& s : texts) {
    ++id;
    SCOPED_TRACE(id);
    Put(id, Value(), Value(0.1 * static_cast<double>(id)), Value(s), Value(), Value());
    Rows rows = Get(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Text(2).value(), s);
    EXPECT_DOUBLE_EQ(*rows[0].Double(1).value(), 0.1 * static_cast<double>(id));
  }
  // 4-byte characters compare equal when bound, so they were stored whole.
  auto r = db_->Query(t_.ctx, fmt::format("SELECT id FROM t WHERE s = {}", B().ph(1)), {Value(texts[2])});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Int(0).value(), 3);
}

TEST_F(ZV_SQL_SUITE, BytesRoundTripWithZerosAndAtOneMebibyte) {
  std::mt19937 rng(7);
  std::string big(1 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  const std::string blobs[] = {std::string(), std::string(3, '\0'), std::string("a\0b\xff", 4), big};
  std::int64_t id = 0;
  for (const auto& b : blobs) {
    SCOPED_TRACE(id);
    Put(++id, Value(), Value(), Value(), Value(Bytes{b}), Value());
    Rows rows = Get(id);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_FALSE(rows[0].IsNull(3));  // an empty blob is not NULL
    EXPECT_EQ(rows[0].Bytes(3).value(), b);
  }
}

// Collects what a query hands to a sink, as the cells a Rows holds.
class CollectingSink final : public RowSink {
 public:
  void Start(const std::shared_ptr<const std::vector<std::string>>& columns) override {
    ++starts;
    names = columns ? *columns : std::vector<std::string>();
    cells.clear();
  }
  void Row(std::span<const CellView> row) override {
    for (const auto& c : row) cells.push_back(c.ToValue());
    ++rows;
  }
  int starts = 0;
  std::size_t rows = 0;
  std::vector<std::string> names;
  std::vector<Value> cells;
};

// The cells of every row of `rows`, in order.
std::vector<Value> CellsOf(const Rows& rows) {
  std::vector<Value> out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows.columns().size(); ++c) out.push_back(rows[r].At(c));
  }
  return out;
}

TEST_F(ZV_SQL_SUITE, RowsReadIntoASinkAreTheRowsOfQuery) {
  std::mt19937 rng(11);
  std::string big(100000, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  Put(1, Value(std::numeric_limits<std::int64_t>::min()), Value(-0.5), Value(""), Value(Bytes{}), Value("a"));
  Put(2, Value(), Value(), Value(), Value(), Value());
  Put(3, Value(std::numeric_limits<std::int64_t>::max()), Value(1e300), Value("\xF0\x9F\x98\x80 smile"),
      Value(Bytes{std::string("a\0b\xff", 4)}), Value("b"));
  Put(4, Value(7), Value(2.25), Value(std::string(70000, 'x')), Value(Bytes{big}), Value("c"));
  const std::string all = "SELECT id, i, d, s, b, k FROM t ORDER BY id";
  const std::string some = fmt::format("SELECT id, s FROM t WHERE id > {} ORDER BY id", B().ph(1));
  struct Case {
    std::string name, text;
    std::vector<Value> args;
  };
  const Case cases[] = {
      {"every type and NULL", all, {}},
      {"bound argument", some, {Value(2)}},
      {"no rows", some, {Value(99)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = db_->Query(t_.ctx, c.text, c.args);
    ASSERT_TRUE(want.has_value()) << want.error().Text();
    CollectingSink pooled;
    auto st = db_->QueryInto(t_.ctx, c.text, c.args, pooled);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(pooled.starts, 1);
    EXPECT_EQ(pooled.names, want->columns());
    EXPECT_EQ(pooled.rows, want->size());
    EXPECT_EQ(pooled.cells, CellsOf(*want));

    auto tx = db_->Begin(t_.ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    CollectingSink in_tx;
    auto tst = tx->QueryInto(t_.ctx, c.text, c.args, in_tx);
    ASSERT_TRUE(tst.has_value()) << tst.error().Text();
    EXPECT_EQ(in_tx.cells, CellsOf(*want));
    ASSERT_TRUE(tx->Commit(t_.ctx).has_value());
  }
}

// `text` with the digits of PostgreSQL's statement names ("zv_7") dropped: a
// failed statement is prepared afresh, under a new name, on its next run.
std::string WithoutStatementNumbers(std::string text) {
  for (auto at = text.find("\"zv_"); at != std::string::npos; at = text.find("\"zv_", at + 1)) {
    auto digits = at + 4;
    auto end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.erase(digits, end - digits);
  }
  return text;
}

TEST_F(ZV_SQL_SUITE, ASinkQueryFailsAsQueryFails) {
  const std::vector<Value> wrong_count = {Value(1), Value(2)};
  struct Case {
    std::string name, text;
    std::vector<Value> args;
  };
  const Case cases[] = {
      {"syntax", "SELEC id FROM t", {}},
      {"missing table", "SELECT id FROM no_such_table", {}},
      {"argument count", SelectById(), wrong_count},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = db_->Query(t_.ctx, c.text, c.args);
    ASSERT_FALSE(want.has_value());
    CollectingSink sink;
    auto got = db_->QueryInto(t_.ctx, c.text, c.args, sink);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(WithoutStatementNumbers(got.error().Text()), WithoutStatementNumbers(want.error().Text()));
    EXPECT_EQ(sink.rows, 0u);
  }
}

TEST_F(ZV_SQL_SUITE, UpdateChangingNothingReportsMatchedRows) {
  Put(1, Value(5), Value(), Value(), Value(), Value());
  Put(2, Value(5), Value(), Value(), Value(), Value());
  auto same = db_->Exec(t_.ctx, fmt::format("UPDATE t SET i = {} WHERE i = {}", B().ph(1), B().ph(2)), {Value(5), Value(5)});
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ(*same, 2);
  auto none = db_->Exec(t_.ctx, fmt::format("UPDATE t SET i = 1 WHERE id = {}", B().ph(1)), {Value(99)});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0);
}

TEST_F(ZV_SQL_SUITE, DuplicateKeysCarryTheNativeCode) {
  Put(1, Value(), Value(), Value(), Value(), Value("k"));
  for (auto [id, key] : {std::pair<int, const char*>{1, "other"}, {2, "k"}}) {
    SCOPED_TRACE(id);
    auto r = db_->Exec(t_.ctx, Insert(), {Value(id), Value(), Value(), Value(), Value(), Value(key)});
    ASSERT_FALSE(r.has_value());
    const DriverErrorDetail* d = DetailOf(r.error());
    ASSERT_NE(d, nullptr) << r.error().Text();
    EXPECT_EQ(d->driver, B().driver);
    EXPECT_TRUE(B().is_duplicate(*d)) << r.error().Text();
    EXPECT_TRUE(IsDuplicateKey(r.error())) << r.error().Text();
    EXPECT_FALSE(MayPassOnRetry(r.error())) << r.error().Text();
  }
  // The statement is usable again after its failure.
  Put(3, Value(), Value(), Value(), Value(), Value("k3"));
}

// PostgreSQL cannot store it and the others would cut the text at it on
// some reads: refused alike before any engine sees it; bytes may hold it.
TEST_F(ZV_SQL_SUITE, TextWithANulCharacterIsRefusedOnEveryEngine) {
  const std::string nul("a\0b", 3);
  auto r = db_->Exec(t_.ctx, Insert(), {Value(1), Value(), Value(), Value(nul), Value(), Value("k")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidArgument)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "text argument 4 holds a NUL character, which the database cannot store");
  auto q = db_->Query(t_.ctx, SelectById(), {Value(nul)});
  EXPECT_FALSE(q.has_value());
  EXPECT_EQ(Count(t_.ctx), 0);
  Put(2, Value(), Value(), Value(), Value(Bytes{nul}), Value("k2"));
  EXPECT_EQ(Get(2)[0].Bytes(3).value(), nul);
}

// LOWER maps every letter, not ASCII alone, as the program's own lowering.
TEST_F(ZV_SQL_SUITE, LowerMapsLettersBeyondAscii) {
  auto r = db_->Query(t_.ctx, fmt::format("SELECT LOWER({})", B().ph(1)), {Value("ÖKOLOGIE ÉTÉ-STRASSE ΩMEGA Ab")});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)[0].Text(0).value(), "ökologie été-strasse ωmega ab");
}

TEST_F(ZV_SQL_SUITE, SyntaxErrorsAreDriverErrors) {
  auto r = db_->Query(t_.ctx, "SELEC nothing");
  ASSERT_FALSE(r.has_value());
  const DriverErrorDetail* d = DetailOf(r.error());
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->message.empty());
  EXPECT_TRUE(d->native != 0 || !d->sqlstate.empty());
}

TEST_F(ZV_SQL_SUITE, CommittedWorkIsVisibleOnlyAfterCommit) {
  auto tx = db_->Begin(t_.ctx);
  ASSERT_TRUE(tx.has_value()) << tx.error().Text();
  ASSERT_TRUE(tx->Exec(t_.ctx, Insert(), {Value(1), Value(), Value(), Value(), Value(), Value()}).has_value());
  std::optional<Tx> reader;
  if (B().concurrent_tx_reads) {
    auto r = db_->Begin(t_.ctx);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    reader = *r;
    auto seen = reader->Query(t_.ctx, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(seen.has_value()) << seen.error().Text();
    EXPECT_EQ((*seen)[0].Int(0).value(), 0);  // nothing uncommitted leaks
    EXPECT_EQ(Count(t_.ctx), 0);
  }
  auto inside = tx->Query(t_.ctx, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ((*inside)[0].Int(0).value(), 1);
  ASSERT_TRUE(tx->Commit(t_.ctx).has_value());
  EXPECT_EQ(Count(t_.ctx), 1);
  if (reader) {
    // READ COMMITTED: a transaction begun earlier sees the commit on its next read.
    auto seen = reader->Query(t_.ctx, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ((*seen)[0].Int(0).value(), 1);
    ASSERT_TRUE(reader->Commit(t_.ctx).has_value());
  }
  EXPECT_FALSE(tx->Commit(t_.ctx).has_value());  // ended already
}

TEST_F(ZV_SQL_SUITE, RollbackAndAbandonedTransactionsLeaveNothing) {
  {
    auto tx = db_->Begin(t_.ctx);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(t_.ctx, Insert(), {Value(1), Value(), Value(), Value(), Value(), Value()}).has_value());
    ASSERT_TRUE(tx->Rollback(t_.ctx).has_value());
    EXPECT_FALSE(tx->Exec(t_.ctx, "DELETE FROM t").has_value());
  }
  {
    auto tx = db_->Begin(t_.ctx);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(t_.ctx, Insert(), {Value(2), Value(), Value(), Value(), Value(), Value()}).has_value());
  }  // dropped unended
  EXPECT_EQ(Count(t_.ctx), 0);
  // The connections went back in a clean state: new work commits.
  Put(3, Value(), Value(), Value(), Value(), Value());
  EXPECT_EQ(Count(t_.ctx), 1);
}

// One connection runs transaction after transaction, ended every way, and
// each begins afresh: nothing of an ended one leaks into the next.
TEST_F(ZV_SQL_SUITE, TransactionsFollowOneAnotherOnOneConnection) {
  db_->SetMaxOpenConns(1);
  enum class End { kCommit, kRollback, kDropped };
  const End ends[] = {End::kCommit, End::kRollback, End::kCommit, End::kDropped, End::kRollback, End::kCommit};
  std::int64_t id = 0, kept = 0;
  for (End end : ends) {
    SCOPED_TRACE(id);
    {
      auto tx = db_->Begin(t_.ctx);
      ASSERT_TRUE(tx.has_value()) << tx.error().Text();
      ASSERT_TRUE(tx->Exec(t_.ctx, Insert(), {Value(++id), Value(), Value(), Value(), Value(), Value()}).has_value());
      if (end == End::kCommit) {
        ASSERT_TRUE(tx->Commit(t_.ctx).has_value());
        ++kept;
      } else if (end == End::kRollback) {
        ASSERT_TRUE(tx->Rollback(t_.ctx).has_value());
      }
    }
    EXPECT_EQ(Count(t_.ctx), kept);
  }
  EXPECT_EQ(db_->Stats().open, 1);
}

TEST_F(ZV_SQL_SUITE, FailedStatementInTransactionFailsTheCommitOrLeavesTheRest) {
  Put(1, Value(), Value(), Value(), Value(), Value("k"));
  auto tx = db_->Begin(t_.ctx);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(t_.ctx, Insert(), {Value(2), Value(), Value(), Value(), Value(), Value()}).has_value());
  EXPECT_FALSE(tx->Exec(t_.ctx, Insert(), {Value(3), Value(), Value(), Value(), Value(), Value("k")}).has_value());
  auto st = tx->Commit(t_.ctx);
  // Either the engine keeps the earlier row, or it says the commit failed;
  // never a reported success that lost the row.
  if (st) {
    EXPECT_EQ(Count(t_.ctx), 2);
  } else {
    EXPECT_EQ(Count(t_.ctx), 1);
  }
  Put(4, Value(), Value(), Value(), Value(), Value());
}

TEST_F(ZV_SQL_SUITE, OnePreparePerTextAndConnection) {
  db_->SetMaxOpenConns(1);
  auto before = db_->Stats().prepares;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(db_->Query(t_.ctx, SelectById(), {Value(i)}).has_value());
  }
  EXPECT_EQ(db_->Stats().prepares - before, 1);
  // A bounded cache: with room for one, two texts in turn prepare each time.
  db_->SetStmtCacheSize(1);
  before = db_->Stats().prepares;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(db_->Query(t_.ctx, i % 2 == 0 ? "SELECT 1" : "SELECT 2").has_value());
  }
  EXPECT_EQ(db_->Stats().prepares - before, 4);
}

TEST_F(ZV_SQL_SUITE, MaxOpenHoldsUnderFiftyThreads) {
  constexpr int kMax = 4;
  db_->SetMaxOpenConns(kMax);
  db_->SetMaxIdleConns(kMax);
  // Every connection busy first, so the threads must queue.
  std::vector<Tx> held;
  for (int i = 0; i < kMax; ++i) {
    auto tx = db_->Begin(t_.ctx);
    ASSERT_TRUE(tx.has_value()) << tx.error().Text();
    held.push_back(*tx);
  }
  std::atomic<int> worst{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 50; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        bool ok = i % 3 == 0 ? db_->Exec(t_.ctx, fmt::format("UPDATE t SET i = {} WHERE id = {}", B().ph(1), B().ph(2)),
                                         {Value(i), Value(t)})
                                   .has_value()
                             : db_->Query(t_.ctx, SelectById(), {Value(t)}).has_value();
        if (!ok) failures.fetch_add(1);
        int open = db_->Stats().open;
        int w = worst.load();
        while (open > w && !worst.compare_exchange_weak(w, open)) {
        }
      }
    });
  }
  platform::testing::Eventually([&] { return db_->Stats().waits > 0; }, std::chrono::seconds(30));
  EXPECT_GT(db_->Stats().waits, 0);
  EXPECT_EQ(db_->Stats().open, kMax);
  for (auto& tx : held) EXPECT_TRUE(tx.Rollback(t_.ctx).has_value());
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(worst.load(), kMax);
}

TEST_F(ZV_SQL_SUITE, AcquireEndsAtTheContextDeadline) {
  db_->SetMaxOpenConns(1);
  auto held = db_->Begin(t_.ctx);
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = db_->Query(ctx, "SELECT 1");
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded)) << r.error().Text();
  ASSERT_TRUE(held->Rollback(t_.ctx).has_value());
  EXPECT_TRUE(db_->Query(t_.ctx, "SELECT 1").has_value());
}

TEST_F(ZV_SQL_SUITE, EndedContextStopsARunningStatement) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto r = db_->Query(ctx, B().long_query);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kDeadlineExceeded)) << r.error().Text();
  EXPECT_TRUE(db_->Query(t_.ctx, "SELECT 1").has_value());  // the pool still serves
}

TEST_F(ZV_SQL_SUITE, ClosedPoolRefusesWork) {
  db_->Close();
  auto r = db_->Query(t_.ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kClosed));
}

}  // namespace
}  // namespace zv::platform::sql::testing
