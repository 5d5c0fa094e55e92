#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/sql/tests/server_backend.h"

namespace zv::platform::sql::testing {

using zv::testing::dbserver::Kind;

const Backend& TheBackend() {
  static const Backend b = [] {
    Backend b;
    b.driver = "postgres";
    b.new_dsn = [] { return FreshDsn(ServerOf(Kind::kPostgres)); };
    b.ph = [](int n) { return fmt::format("${}", n); };
    b.blob = "BYTEA";
    b.is_duplicate = [](const DriverErrorDetail& d) { return d.sqlstate == "23505"; };
    b.long_query = "SELECT pg_sleep(30)";
    return b;
  }();
  return b;
}

namespace {

TEST(PostgresTest, KilledBackendIsReplaced) {
  CheckKilledBackendIsReplaced("SELECT pg_backend_pid()", "SELECT pg_terminate_backend($1)",
                               "SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1");
}

// Numbers as the server writes them in text, read back exactly: the
// limits, the special floating values and the smallest subnormal.
TEST(PostgresTest, NumbersReadBackExactly) {
  TimedContext t;
  auto db = OpenFresh();
  ASSERT_NE(db, nullptr);
  auto r = db->Query(t.ctx,
                     "SELECT '-9223372036854775808'::bigint, '9223372036854775807'::bigint, '-32768'::smallint, "
                     "'NaN'::float8, 'Infinity'::float8, '-Infinity'::float8, '-0'::float8, '5e-324'::float8, "
                     "'1.7976931348623157e308'::float8, '0.1'::float4, '-2147483648'::int");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  Row row = (*r)[0];
  EXPECT_EQ(row.Int(0).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(row.Int(1).value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row.Int(2).value(), -32768);
  EXPECT_TRUE(std::isnan(row.Double(3).value().value()));
  EXPECT_EQ(row.Double(4).value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(row.Double(5).value(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::signbit(row.Double(6).value().value()));
  EXPECT_EQ(row.Double(7).value(), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(row.Double(8).value(), std::numeric_limits<double>::max());
  EXPECT_EQ(row.Double(9).value(), 0.1);
  EXPECT_EQ(row.Int(10).value(), -2147483648LL);
}

// Arguments as the server reads them, numbers written as text beside binary
// bytes in one statement: each comes back as it was sent, the longest
// numbers and the special floating values included.
TEST(PostgresTest, ArgumentsReachTheServerExactly) {
  TimedContext t;
  auto db = OpenFresh();
  ASSERT_NE(db, nullptr);
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::vector<Value> args;
  };
  const Case cases[] = {
      {"integer limits",
       {Value(std::numeric_limits<std::int64_t>::min()), Value(std::numeric_limits<std::int64_t>::max()), Value(0)}},
      {"longest doubles",
       {Value(-2.2250738585072014e-308), Value(-1.7976931348623157e308), Value(std::numeric_limits<double>::denorm_min())}},
      {"special doubles", {Value(std::nan("")), Value(kInf), Value(-kInf)}},
      {"bytes among numbers and text",
       {Value(-7), Value(Bytes{std::string("a\0b\xff", 4)}), Value("t\xC3\xA9xt"), Value(), Value(Bytes{}), Value(2.5)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string list;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const char* type = c.args[i].type() == Value::Type::kInt      ? "bigint"
                         : c.args[i].type() == Value::Type::kDouble ? "float8"
                         : c.args[i].type() == Value::Type::kBytes  ? "bytea"
                                                                    : "text";
      list += fmt::format("{}${}::{}", i == 0 ? "" : ", ", i + 1, type);
    }
    auto r = db->Query(t.ctx, "SELECT " + list, c.args);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_EQ(r->size(), 1u);
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      const Value& got = (*r)[0].At(i);
      if (c.args[i].type() == Value::Type::kDouble && std::isnan(c.args[i].double_value())) {
        EXPECT_TRUE(got.type() == Value::Type::kDouble && std::isnan(got.double_value())) << i;
      } else {
        EXPECT_EQ(got, c.args[i]) << i;
      }
    }
  }
}

// The text protocol would cut a text argument at a NUL: it is refused, and
// the connection serves the next statement.
TEST(PostgresTest, TextArgumentWithNulIsRefused) {
  TimedContext t;
  auto db = OpenFresh();
  ASSERT_NE(db, nullptr);
  const std::vector<Value> args = {Value(1), Value(std::string("a\0b", 3))};
  auto r = db->Query(t.ctx, "SELECT $1::bigint, $2::text", args);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "text argument 2 holds a NUL character, which the database cannot store");
  auto next = db->Query(t.ctx, "SELECT $1::bigint, $2::text", {Value(2), Value("ab")});
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ((*next)[0].At(1), Value("ab"));
}

// Number and flag cells are read without asking libpq whether they are
// NULL (their text is never empty): short and long digit runs, signs, and
// NULL of every such type, beside the empty text and NULL of a text column.
TEST(PostgresTest, NumberCellsAndTheirNulls) {
  TimedContext t;
  auto db = OpenFresh();
  ASSERT_NE(db, nullptr);
  auto r = db->Query(t.ctx,
                     "SELECT 0::bigint, -1::bigint, 999999999999999999::bigint, -999999999999999999::bigint, "
                     "1000000000000000000::bigint, 7::oid, NULL::bigint, NULL::int, NULL::smallint, NULL::oid, "
                     "NULL::float8, NULL::float4, NULL::bool, true, false, ''::text, NULL::text");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  Row row = (*r)[0];
  const std::optional<std::int64_t> ints[] = {0, -1, 999999999999999999LL, -999999999999999999LL,
                                              1000000000000000000LL, 7};
  for (std::size_t i = 0; i < std::size(ints); ++i) EXPECT_EQ(row.Int(i).value(), ints[i]) << "column " << i;
  for (std::size_t i = 6; i <= 12; ++i) EXPECT_TRUE(row.IsNull(i)) << "column " << i;
  EXPECT_EQ(row.Int(13).value(), 1);
  EXPECT_EQ(row.Int(14).value(), 0);
  EXPECT_EQ(row.Text(15).value(), std::optional<std::string>(""));
  EXPECT_TRUE(row.IsNull(16));
}

TEST(PostgresTest, DatabasesCopyATemplate) {
  auto& s = ServerOf(Kind::kPostgres);
  int setups = 0;
  auto setup = [&](const std::string& dsn) -> Status {
    ++setups;
    auto db = DB::Open("postgres", dsn);
    if (!db) return Fail(db.error());
    TimedContext t;
    auto r = (*db)->Exec(t.ctx, "CREATE TABLE seeded (v INT); INSERT INTO seeded VALUES (7)");
    if (!r) return Fail(r.error());
    return Ok();
  };
  for (int i = 0; i < 2; ++i) {
    auto tmpl = s.Template("seeded_tmpl", setup);
    ASSERT_TRUE(tmpl.has_value()) << tmpl.error().Text();
    auto name = s.CreateDatabase(*tmpl);
    ASSERT_TRUE(name.has_value()) << name.error().Text();
    auto db = DB::Open("postgres", s.Dsn(*name));
    ASSERT_TRUE(db.has_value());
    TimedContext t;
    auto r = (*db)->Query(t.ctx, "SELECT v FROM seeded");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)[0].Int(0).value(), 7);
  }
  EXPECT_EQ(setups, 1);
}

// Exec reports the rows of the command tag: the count after the OID for an
// insert, the count of the tags that carry one, 0 for every other command.
TEST(PostgresTest, ExecReportsTheRowsOfTheCommandTag) {
  auto db = OpenFresh();
  ASSERT_NE(db, nullptr);
  TimedContext t;
  auto tx = db->Begin(t.ctx);
  ASSERT_TRUE(tx.has_value());
  const struct {
    const char* statement;
    std::int64_t rows;
  } cases[] = {
      {"CREATE TABLE c (v INT)", 0},
      {"INSERT INTO c VALUES (1), (2), (3)", 3},
      {"INSERT INTO c SELECT v FROM c WHERE false", 0},
      {"UPDATE c SET v = v + 10 WHERE v > 1", 2},
      {"SELECT v FROM c", 3},
      {"CREATE TABLE d AS SELECT v FROM c WHERE v > 10", 2},
      {"MERGE INTO c USING d ON c.v = d.v WHEN MATCHED THEN UPDATE SET v = c.v", 2},
      {"SAVEPOINT here", 0},
      {"DECLARE k CURSOR FOR SELECT v FROM c ORDER BY v", 0},
      {"MOVE 2 IN k", 2},
      {"FETCH ALL FROM k", 1},
      {"CLOSE k", 0},
      {"DELETE FROM c WHERE v = 1", 1},
      {"DELETE FROM c WHERE v = 1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto n = tx->Exec(t.ctx, c.statement);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.rows);
  }
  ASSERT_TRUE(tx->Rollback(t.ctx).has_value());
}

TEST(PostgresTest, AbortedTransactionDoesNotCommitSilently) {
  auto db = OpenFresh();
  ASSERT_NE(db, nullptr);
  TimedContext t;
  ASSERT_TRUE(db->Exec(t.ctx, "CREATE TABLE a (v INT)").has_value());
  auto tx = db->Begin(t.ctx);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(t.ctx, "INSERT INTO a VALUES (1)").has_value());
  EXPECT_FALSE(tx->Exec(t.ctx, "SELECT 1/0").has_value());
  EXPECT_FALSE(tx->Commit(t.ctx).has_value());
  auto r = db->Query(t.ctx, "SELECT COUNT(*) FROM a");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].Int(0).value(), 0);
}

TEST(PostgresTest, WrongPasswordAndClosedPortFailCleanly) {
  auto& s = ServerOf(Kind::kPostgres);
  TimedContext t;
  for (const std::string& dsn :
       {fmt::format("host=127.0.0.1 port={} user=zv password=wrong dbname=postgres sslmode=disable", s.port()),
        std::string("host=127.0.0.1 port=1 user=zv dbname=postgres sslmode=disable")}) {
    auto db = DB::Open("postgres", dsn);
    ASSERT_TRUE(db.has_value());
    auto p = (*db)->Ping(t.ctx);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(DetailOf(p.error()), nullptr);
    EXPECT_EQ((*db)->Stats().open, 0);
  }
}

}  // namespace
}  // namespace zv::platform::sql::testing
