#include "metadata/base/dbutil/dbutil.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "platform/sql/error.h"

namespace zv::metadata::base::dbutil {
namespace {

using commons::log::testing::RecordingLogger;

struct UrlCase {
  DatabaseType type;
  const char* user;
  const char* password;
  const char* url;
  const char* want;  // the native string, or the error's text
  bool ok = true;
};

void RunCases(const std::vector<UrlCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingLogger logger;
    auto got = ToDriverURL(zv::Context::Background(), logger, c.type, c.user, c.password, c.url);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.want);
    }
    // No line shows the password.
    if (std::string_view(c.password).size() > 3) {
      for (const auto& line : logger.Lines()) EXPECT_EQ(line.find(c.password), std::string::npos) << line;
      if (!got) {
        EXPECT_EQ(got.error().Text().find(c.password), std::string::npos);
      }
    }
  }
}

TEST(ToDriverUrlTest, MySqlAndMariaDb) {
  RunCases({
      {DatabaseType::kMysql, "md", "pw", "jdbc:mysql://db1/meta",
       "md:pw@tcp(db1:3306)/meta?clientFoundRows=true&parseTime=true&tls=preferred"},
      {DatabaseType::kMysql, "md", "pw",
       "jdbc:mysql://db1:3307/meta/?characterEncoding=UTF-8&useSSL=true&verifyServerCertificate=false",
       "md:pw@tcp(db1:3307)/meta?charset=utf8&clientFoundRows=true&parseTime=true&tls=skip-verify"},
      {DatabaseType::kMysql, "md", "pw", "jdbc:mysql://db1/meta?useSSL=false&characterEncoding=latin1&foo=1",
       "md:pw@tcp(db1:3306)/meta?charset=latin1&clientFoundRows=true&parseTime=true&tls=false"},
      {DatabaseType::kMysql, "md", "pw", "jdbc:mysql://db1/meta?useSSL=true",
       "md:pw@tcp(db1:3306)/meta?clientFoundRows=true&parseTime=true&tls=true"},
      {DatabaseType::kMariadb, "md", "pw", "jdbc:mariadb://db1/meta",
       "md:pw@tcp(db1:3306)/meta?clientFoundRows=true&parseTime=true&tls=preferred"},
      {DatabaseType::kMariadb, "md", "secret-pw", "jdbc:mysql://db1/meta",
       "scheme 'mysql' is different from the specified database type 'mariadb'. url: 'jdbc:mysql://db1/meta'", false},
      {DatabaseType::kMysql, "md", "pw", "jdbc:mysql:db1/meta", "could not parse the jdbc url", false},
      {DatabaseType::kMysql, "md", "pw", "jdbc:mysql://db1:x/meta",
       "parse \"mysql://db1:x/meta\": invalid port \":x\" after host", false},
  });
}

TEST(ToDriverUrlTest, SqlServer) {
  RunCases({
      {DatabaseType::kMssql, "sa", "pw", "jdbc:sqlserver://db1;databaseName=meta;encrypt=true;",
       "sqlserver://sa:pw@db1:1433?database=meta&encrypt=true"},
      {DatabaseType::kMssql, "sa", "p w+&x", "jdbc:sqlserver://db1:1533;databaseName=meta",
       "sqlserver://sa:p%20w%2B%26x@db1:1533?database=meta"},
      {DatabaseType::kMssql, "sa", "pw", "jdbc:sqlserver://db1;encrypt=true",
       "could not derive dbname/hostname from jdbc url", false},
      {DatabaseType::kMssql, "sa", "pw", "jdbc:mysql://db1;databaseName=meta",
       "scheme 'mysql' is different from the specified database type 'sqlserver'. url: 'jdbc:mysql://db1;databaseName=meta'",
       false},
  });
}

TEST(ToDriverUrlTest, PostgreSql) {
  RunCases({
      {DatabaseType::kPostgresql, "md", "pw", "jdbc:postgresql://localhost/meta",
       "user='md' password='pw' dbname=meta host=127.0.0.1 port=5432 sslmode=disable"},
      {DatabaseType::kPostgresql, "md", "pw", "jdbc:postgresql://db1:5433/meta?ssl=true",
       "user='md' password='pw' dbname=meta host=db1 port=5433 sslmode=verify-full"},
      {DatabaseType::kPostgresql, "md", "pw", "jdbc:postgresql://db1/meta?sslmode=prefer",
       "user='md' password='pw' dbname=meta host=db1 port=5432 sslmode=disable"},
      {DatabaseType::kPostgresql, "md", "pw", "jdbc:postgresql://db1/meta?sslmode=verify-ca",
       "user='md' password='pw' dbname=meta host=db1 port=5432 sslmode=verify-ca"},
      {DatabaseType::kPostgresql, "md", "pw", "jdbc:postgresql://db1/meta?sslmode=weird",
       "user='md' password='pw' dbname=meta host=db1 port=5432 sslmode=disable"},
      {DatabaseType::kPostgresql, "md", "pw", "jdbc:postgresql://db1/meta?application_name=md&foo=1&sslmode=require",
       "user='md' password='pw' dbname=meta host=db1 port=5432 sslmode=require application_name=md"},
      {DatabaseType::kPostgresql, "o'ne\\x", "a\\b'c", "jdbc:postgresql://db1/meta",
       "user='o\\'ne\\x' password='a\\\\b\\'c' dbname=meta host=db1 port=5432 sslmode=disable"},
      // Credentials written into the URL are dropped; the configured ones count.
      {DatabaseType::kPostgresql, "md", "pw", "jdbc:postgresql://old:gone@localhost:5432/meta",
       "user='md' password='pw' dbname=meta host=127.0.0.1 port=5432 sslmode=disable"},
  });
}

TEST(ToDriverUrlTest, Oracle) {
  RunCases({
      {DatabaseType::kOracle, "md", "pw", "jdbc:oracle:thin:@db1:1521:ORCL",
       "md/pw@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db1)(PORT=1521))(CONNECT_DATA=(SERVER=DEDICATED)(SID=ORCL)))"},
      {DatabaseType::kOracle, "md", "pw", "jdbc:oracle:thin:@//db1/svc", "md/pw@//db1:1521/svc"},
      {DatabaseType::kOracle, "md", "pw", "jdbc:oracle:thin:@db1:1600/svc.example", "md/pw@db1:1600/svc.example"},
      {DatabaseType::kOracle, "md", "pw",
       "jdbc:oracle:thin:@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db1)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=svc)))",
       "md/pw@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db1)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=svc)))"},
      {DatabaseType::kOracle, "md", "pw", "jdbc:oracle:thin:@(DESCRIPTION_LIST=(DESCRIPTION=(ADDRESS=(HOST=a))))",
       "md/pw@(DESCRIPTION_LIST=(DESCRIPTION=(ADDRESS=(HOST=a))))"},
      {DatabaseType::kOracle, "md", "pw", "jdbc:oracle:thin:@db1@db2", "Could not parse jdbc url: jdbc:oracle:thin:@db1@db2",
       false},
      {DatabaseType::kOracle, "md", "pw", "jdbc:oracle:thin:db1", "Could not parse jdbc url: jdbc:oracle:thin:db1", false},
      {DatabaseType::kOracle, "md", "secret-pw", "jdbc:oracle:thin:md/secret-pw@db1@db2",
       "Could not parse jdbc url: jdbc:oracle:thin:md/xxxxx@db2", false},
      {DatabaseType::kOracle, "md", "pw", "jdbc:oracle:thin:@db_1!", "Could not parse jdbc url's connect part: db_1!",
       false},
  });
}

TEST(ToDriverUrlTest, OtherTypesFail) {
  RunCases({
      {DatabaseType::kSqlite, "", "", "/data/sqlite.db", "unexpected database type: 1", false},
      {DatabaseType::kNone, "", "", "jdbc:x://db1", "scheme 'x' is different from the specified database type ''. url: 'jdbc:x://db1'",
       false},
  });
}

TEST(ToDriverUrlTest, TraceLines) {
  RecordingLogger logger;
  ASSERT_TRUE(ToDriverURL(zv::Context::Background(), logger, DatabaseType::kPostgresql, "md", "sekrit",
                          "jdbc:postgresql://localhost/meta?sslmode=odd&password=sekrit&PWD=sekrit")
                  .has_value());
  const std::vector<std::string> want = {
      "trace JDBC to Native URL conversion: begin",
      "trace JDBC URL split: begin",
      "trace JDBC URL split: end",
      "trace JDBC to Native URL conversion: URL extracted from JDBC: localhost/meta?sslmode=odd&password=xxxxx&PWD=xxxxx",
      "trace JDBC to PostgreSQL URL conversion: begin",
      "warn Unknown ssl parameter in JDBC URL: map[PWD:[xxxxx] password:[xxxxx] sslmode:[odd]]",
      "trace JDBC to PostgreSQL URL conversion: end",
      "trace JDBC to Native URL conversion: end",
  };
  EXPECT_EQ(logger.LeveledLines(), want);
}

TEST(ToDriverUrlTest, SplitSkipsSqliteAndOracle) {
  for (DatabaseType type : {DatabaseType::kSqlite, DatabaseType::kOracle}) {
    RecordingLogger logger;
    auto rest = splitDbUrl(zv::Context::Background(), logger, "jdbc:oracle:thin:@db1:1521:X", type);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, "");
    EXPECT_TRUE(logger.Has("trace JDBC URL split: skipped because of type " + std::to_string(model::ToInt(type))));
  }
}

TEST(ErrorClassifiersTest, Table) {
  auto sql = [](std::string driver, std::int64_t number) {
    return platform::sql::DriverError(driver, number, "", "x");
  };
  const zv::Error wrapped = zv::Error("migration failed: driver failed").WithCause(sql("sqlserver", 2714));
  const struct {
    const char* name;
    DatabaseType type;
    zv::Error err;
    bool exists;
    bool oracle_driver;
    bool ignore_rollback;
  } cases[] = {
      {"mssql 2714", DatabaseType::kMssql, sql("sqlserver", 2714), true, false, false},
      {"mssql 2714 wrapped", DatabaseType::kMssql, wrapped, true, false, false},
      {"mssql 2714 under another type", DatabaseType::kMysql, sql("sqlserver", 2714), false, false, false},
      {"other driver 2714", DatabaseType::kMssql, sql("mysql", 2714), false, false, false},
      {"mssql text only", DatabaseType::kMssql, zv::Error("mssql: error 2714"), false, false, false},
      {"oracle exists", DatabaseType::kOracle, zv::Error("ORA-00955: name is already used"), true, false, false},
      {"oracle text under mssql", DatabaseType::kMssql, zv::Error("ORA-00955"), false, false, false},
      {"oracle client missing", DatabaseType::kOracle, zv::Error("ORA-00000: DPI-1047: Cannot locate"), false, true, false},
      {"dpi under mysql", DatabaseType::kMysql, zv::Error("ORA-00000: DPI-1047"), false, false, false},
      {"mssql 3903", DatabaseType::kMssql, sql("sqlserver", 3903), false, false, true},
      {"other 3903", DatabaseType::kMssql, sql("postgres", 3903), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsAlreadyExistsError(c.type, c.err), c.exists);
    EXPECT_EQ(IsOracleDriverError(c.type, c.err), c.oracle_driver);
    RecordingLogger logger;
    EXPECT_EQ(ShouldIgnoreRollbackError(zv::Context::Background(), logger, c.err), c.ignore_rollback);
    EXPECT_EQ(logger.Has("debug Ignoring Microsoft SQL Server error on a transaction that was automatically rolled back"),
              c.ignore_rollback);
  }
}

}  // namespace
}  // namespace zv::metadata::base::dbutil
