#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/sql/tests/server_backend.h"

namespace zv::platform::sql::testing {

using zv::testing::dbserver::Kind;

const Backend& TheBackend() {
  static const Backend b = [] {
    Backend b;
    b.driver = "mysql";
    b.new_dsn = [] { return FreshDsn(ServerOf(Kind::kMariadb)); };
    b.ph = [](int) { return std::string("?"); };
    b.real = "DOUBLE";
    b.text = "LONGTEXT";
    b.blob = "LONGBLOB";
    b.is_duplicate = [](const DriverErrorDetail& d) { return d.native == 1062 && d.sqlstate == "23000"; };
    b.long_query = "SELECT SLEEP(30)";
    return b;
  }();
  return b;
}

namespace {

TEST(MariadbTest, KilledBackendIsReplaced) {
  CheckKilledBackendIsReplaced("SELECT CONNECTION_ID()", "KILL ?",
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?");
}

TEST(MariadbTest, CharsetAndTlsParametersReachTheServer) {
  auto& s = ServerOf(Kind::kMariadb);
  auto name = s.CreateDatabase();
  ASSERT_TRUE(name.has_value());
  TimedContext t;
  struct Case {
    std::string params;
    std::string charset;  // empty: the connection must fail
  };
  const Case cases[] = {
      {"", "utf8mb4"},
      {"?charset=latin1", "latin1"},
      {"?tls=false&parseTime=true&clientFoundRows=true", "utf8mb4"},
      {"?tls=preferred", "utf8mb4"},
      {"?tls=true", ""},  // the test server offers no TLS
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto db = DB::Open("mysql", s.Dsn(*name) + c.params);
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto r = (*db)->Query(t.ctx, "SELECT @@character_set_client");
    if (c.charset.empty()) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)[0].Text(0).value(), c.charset);
  }
}

TEST(MariadbTest, PasswordsWithAtSignsAndColons) {
  auto& s = ServerOf(Kind::kMariadb);
  auto name = s.CreateDatabase();
  ASSERT_TRUE(name.has_value());
  TimedContext t;
  auto admin = DB::Open("mysql", s.Dsn(*name));
  ASSERT_TRUE(admin.has_value());
  ASSERT_TRUE((*admin)->Exec(t.ctx, "CREATE USER 'odd'@'%' IDENTIFIED BY 'p@ss:w@tcp(rd'").has_value());
  ASSERT_TRUE((*admin)->Exec(t.ctx, fmt::format("GRANT ALL ON {}.* TO 'odd'@'%'", *name)).has_value());
  auto db = DB::Open("mysql", fmt::format("odd:p@ss:w@tcp(rd@tcp(127.0.0.1:{})/{}", s.port(), *name));
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto r = (*db)->Query(t.ctx, "SELECT CURRENT_USER()");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)[0].Text(0).value(), "odd@%");
}

TEST(MariadbTest, ClosedPortFailsCleanly) {
  TimedContext t;
  auto db = DB::Open("mysql", "u:p@tcp(127.0.0.1:1)/x");
  ASSERT_TRUE(db.has_value());
  auto p = (*db)->Ping(t.ctx);
  ASSERT_FALSE(p.has_value());
  const DriverErrorDetail* d = DetailOf(p.error());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->native, 2002);  // cannot connect
  EXPECT_EQ((*db)->Stats().open, 0);
}

}  // namespace
}  // namespace zv::platform::sql::testing
