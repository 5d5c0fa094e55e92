#include <gtest/gtest.h>

#include "platform/sql/db.h"
#include "platform/sql/odbc_text.h"
#include "platform/sql/tests/conformance.h"

namespace zv::platform::sql::internal {
namespace {

TEST(OdbcTextTest, ConnectionStringsBraceEveryValue) {
  struct Case {
    std::string dsn;
    std::string want;  // empty: refused
  };
  const std::string head = "Driver={FreeTDS};Server={db1};Port={1433};";
  const Case cases[] = {
      {"sqlserver://sa:secret@db1:1433?database=meta&encrypt=true",
       head + "UID={sa};PWD={secret};ClientCharset={UTF-8};Database={meta};Encryption={require}"},
      {"sqlserver://sa:a%20b%7D%3Bc@db1?database=meta",  // blank, brace and semicolon in the password
       head + "UID={sa};PWD={a b}};c};ClientCharset={UTF-8};Database={meta}"},
      {"sqlserver://u:p@w@db1:1433?database=m%7D%3BDriver%3Dx",  // the last "@" ends the password
       head + "UID={u};PWD={p@w};ClientCharset={UTF-8};Database={m}};Driver=x}"},
      {"sqlserver://db1?database=meta&encrypt=disable&app%20name=md",
       head + "ClientCharset={UTF-8};Database={meta};Encryption={off};APP={md}"},
      {"sqlserver://sa:p@db1:1433?TrustServerCertificate=true",
       head + "UID={sa};PWD={p};ClientCharset={UTF-8};TrustServerCertificate={true}"},
      {"sqlserver://sa:p@db1?x%3By=1", ""},  // a name that would open a new field
      {"sqlserver://sa:p@db1?encrypt=sometimes", ""},
      {"sqlserver://sa:p@db1:14x3?database=m", ""},
      {"sqlserver://sa:p%zz@db1?database=m", ""},
      {"mssql://db1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto got = OdbcConnectionString(c.dsn);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(OdbcTextTest, AtParamsBecomePositionalMarksInOrder) {
  struct Case {
    std::string in;
    std::string out;
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE x = @p1 AND y = @p2", "SELECT a FROM t WHERE x = ? AND y = ?", {1, 2}},
      {"UPDATE t SET a = @p2 WHERE id = @p1 OR id2 = @p1", "UPDATE t SET a = ? WHERE id = ? OR id2 = ?", {2, 1, 1}},
      {"SELECT '@p1', [@p2], \"@p3\" FROM t WHERE a = @P4", "SELECT '@p1', [@p2], \"@p3\" FROM t WHERE a = ?", {4}},
      {"SELECT 'it''s @p1' -- @p2\n, @p3 /* @p4 */", "SELECT 'it''s @p1' -- @p2\n, ? /* @p4 */", {3}},
      {"SELECT @p10,@p1", "SELECT ?,?", {10, 1}},
      {"DECLARE @p1x INT; SELECT @@p1, x@p1", "DECLARE @p1x INT; SELECT @@p1, x@p1", {}},
      {"SELECT 'unterminated @p1", "SELECT 'unterminated @p1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = RewriteAtParams(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->text, c.out);
    EXPECT_EQ(got->order, c.order);
  }
  EXPECT_FALSE(RewriteAtParams("SELECT @p0").has_value());
  EXPECT_FALSE(RewriteAtParams("SELECT @p01").has_value());
}

TEST(SqlServerDriverTest, ClosedPortFailsCleanly) {
  auto db = DB::Open("sqlserver", "sqlserver://sa:pw@127.0.0.1:1?database=meta");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  testing::TimedContext t(60);
  auto p = (*db)->Ping(t.ctx);
  ASSERT_FALSE(p.has_value());
  const DriverErrorDetail* d = DetailOf(p.error());
  ASSERT_NE(d, nullptr) << p.error().Text();
  EXPECT_EQ(d->driver, "sqlserver");
  EXPECT_EQ((*db)->Stats().open, 0);
}

TEST(OracleDriverTest, MissingClientLibraryIsNamed) {
  auto db = DB::Open("oracle", "scott/tiger@//db1:1521/svc");
  ASSERT_TRUE(db.has_value());
  testing::TimedContext t;
  auto p = (*db)->Ping(t.ctx);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Text().starts_with("ORA-00000: DPI-1047: ")) << p.error().Text();
  EXPECT_NE(p.error().Text().find("libclntsh"), std::string::npos) << p.error().Text();
  EXPECT_FALSE(DB::Open("oracle", "no-credentials").has_value());
}

TEST(DriverTest, UnknownDriverIsRefused) {
  auto db = DB::Open("nosuch", "x");
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(db.error().Is(ErrorKind::kInvalidArgument));
}

}  // namespace
}  // namespace zv::platform::sql::internal
