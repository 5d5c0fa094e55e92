#include "metadata/model/database_type.h"

#include <gtest/gtest.h>

#include "metadata/model/config.h"
#include "platform/format/format.h"

namespace zv::metadata::model {
namespace {

TEST(DatabaseTypeTest, NamesSelectTypes) {
  const struct {
    const char* name;
    std::optional<DatabaseType> want;
  } cases[] = {
      {"sqlite", DatabaseType::kSqlite},   {"derby", DatabaseType::kSqlite},   {"mysql", DatabaseType::kMysql},
      {"mariadb", DatabaseType::kMariadb}, {"mssql", DatabaseType::kMssql},    {"oracle", DatabaseType::kOracle},
      {"postgresql", DatabaseType::kPostgresql}, {"PostgreSQL", std::nullopt}, {"postgres", std::nullopt},
      {"db2", std::nullopt},               {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DatabaseTypeFromName(c.name), c.want);
  }
}

TEST(DatabaseTypeTest, TypeTable) {
  const struct {
    DatabaseType type;
    int number;
    const char* config_name;
    const char* migration;
    const char* scheme;
    bool ddl_rollback;
  } cases[] = {
      {DatabaseType::kSqlite, 1, "sqlite", "sqlite", "sqlite", true},
      {DatabaseType::kMysql, 2, "mysql", "mysql", "mysql", false},
      {DatabaseType::kMssql, 3, "mssql", "mssql", "sqlserver", true},
      {DatabaseType::kOracle, 4, "oracle", "oracle", "oracle", false},
      {DatabaseType::kPostgresql, 5, "postgresql", "postgres", "postgresql", true},
      {DatabaseType::kMariadb, 6, "mariadb", "mysql", "mariadb", false},
      {DatabaseType::kNone, 0, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(ToInt(c.type), c.number);
    EXPECT_EQ(ToConfigName(c.type), c.config_name);
    EXPECT_EQ(ToMigrationPath(c.type), c.migration);
    EXPECT_EQ(ToScheme(c.type), c.scheme);
    EXPECT_EQ(SupportsDDLRollback(c.type), c.ddl_rollback);
  }
  // MariaDB shares MySQL's driver; SQL Server and Oracle have no instrumented variant.
  EXPECT_EQ(ToDriverName(DatabaseType::kMariadb, false), ToDriverName(DatabaseType::kMysql, false));
  EXPECT_EQ(ToDriverName(DatabaseType::kMssql, true), ToDriverName(DatabaseType::kMssql, false));
  EXPECT_EQ(ToDriverName(DatabaseType::kOracle, true), ToDriverName(DatabaseType::kOracle, false));
  EXPECT_NE(ToDriverName(DatabaseType::kPostgresql, true), ToDriverName(DatabaseType::kPostgresql, false));
  EXPECT_EQ(ToDriverName(DatabaseType::kNone, false), "");
}

TEST(DatabaseTypeTest, SafeString) {
  const struct {
    DatabaseType type;
    const char* url;
    const char* want;
  } cases[] = {
      // The native strings of each type.
      {DatabaseType::kMysql, "md:s3cr@t@tcp(db1:3306)/meta?parseTime=true", "{mysql md:xxxxx@tcp(db1:3306)/meta?parseTime=true}"},
      {DatabaseType::kMariadb, "md:pw@tcp(db1:3306)/meta", "{mariadb md:xxxxx@tcp(db1:3306)/meta}"},
      {DatabaseType::kPostgresql, "user='md' password='p w' dbname=meta host=db1 port=5432 sslmode=disable",
       "{postgresql user='md' password='xxxxx' dbname=meta host=db1 port=5432 sslmode=disable}"},
      {DatabaseType::kMssql, "sqlserver://sa:p%20w@db1:1433?database=meta", "{mssql sqlserver://sa:xxxxx@db1:1433?database=meta}"},
      {DatabaseType::kOracle, "md/pw@db1:1521/svc", "{oracle md/xxxxx@db1:1521/svc}"},
      {DatabaseType::kOracle, "md/pw@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db1)))",
       "{oracle md/xxxxx@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=db1)))}"},
      // Nothing to hide.
      {DatabaseType::kSqlite, "/var/data/sqlite.db?_fk=yes&cache=shared", "{sqlite /var/data/sqlite.db?_fk=yes&cache=shared}"},
      {DatabaseType::kMysql, "jdbc:mysql://db1/meta", "{mysql jdbc:mysql://db1/meta}"},
      {DatabaseType::kNone, "x", "{ x}"},
      // Passwords the type's pattern does not see are hidden too.
      {DatabaseType::kPostgresql, "jdbc:postgresql://md:pw@db1/meta", "{postgresql jdbc:postgresql://md:*****@db1/meta}"},
      {DatabaseType::kMssql, "jdbc:sqlserver://db1;databaseName=meta;Password=pw;user=sa",
       "{mssql jdbc:sqlserver://db1;databaseName=meta;Password=xxxxx;user=sa}"},
      {DatabaseType::kMysql, "jdbc:mysql://db1/meta?user=md&PWD=pw&useSSL=true",
       "{mysql jdbc:mysql://db1/meta?user=md&PWD=xxxxx&useSSL=true}"},
      {DatabaseType::kSqlite, "file:md.db?_auth_user=a&password=pw", "{sqlite file:md.db?_auth_user=a&password=xxxxx}"},
      {DatabaseType::kPostgresql, "jdbc:postgresql://db1/meta?password=pw", "{postgresql jdbc:postgresql://db1/meta?password=xxxxx}"},
      // PostgreSQL's key/value form, quoted or not, anywhere in the string.
      {DatabaseType::kPostgresql, "go:host=db1 user=md password=secret dbname=meta",
       "{postgresql go:host=db1 user=md password=xxxxx dbname=meta}"},
      {DatabaseType::kPostgresql, "host=db1 user=md password=secret", "{postgresql host=db1 user=md password=xxxxx}"},
      {DatabaseType::kPostgresql, "password='s e c' host=db1", "{postgresql password='xxxxx' host=db1}"},
      {DatabaseType::kPostgresql, "go:host=db1 password = \"q\" user=md", "{postgresql go:host=db1 password = \"xxxxx\" user=md}"},
      {DatabaseType::kPostgresql, "jdbc:postgresql://db1/meta?user=md&password=pw&sslmode=require",
       "{postgresql jdbc:postgresql://db1/meta?user=md&password=xxxxx&sslmode=require}"},
      {DatabaseType::kMssql, "jdbc:sqlserver://db1;password={p;w};user=sa", "{mssql jdbc:sqlserver://db1;password={xxxxx};user=sa}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ToSafeString(c.url, c.type), c.want);
  }
}

TEST(DatabaseTypeTest, ConfigDatabasePrintsMasked) {
  ConfigDatabase db;
  db.Type = DatabaseType::kMysql;
  db.Url = "md:pw@tcp(db1:3306)/meta";
  db.Password = "pw";
  EXPECT_EQ(zv::format::Sprintf("%v", db), "{mysql md:xxxxx@tcp(db1:3306)/meta}");
}

}  // namespace
}  // namespace zv::metadata::model
