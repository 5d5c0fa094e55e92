// The database types the metadata store runs on: their configuration names,
// drivers, migration folders, URL schemes, and the masked form of a
// connection URL for logs.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::metadata::model {

// 0 is no type: what an unknown configuration name converts to.
enum class DatabaseType : int {
  kNone = 0,
  kSqlite = 1,
  kMysql = 2,
  kMssql = 3,
  kOracle = 4,
  kPostgresql = 5,
  kMariadb = 6,
};

// The type a configuration name selects, compared exactly ("derby" selects
// SQLite); nothing for any other name.
std::optional<DatabaseType> DatabaseTypeFromName(std::string_view name);

// The type's number, as the effective-settings table and messages print it.
inline int ToInt(DatabaseType type) { return static_cast<int>(type); }

// The canonical configuration name ("sqlite", ..., "mariadb"); empty for no type.
std::string ToConfigName(DatabaseType type);
// The SQL driver's name; with the APM agent on, the instrumented variant
// where one exists. Empty for no type.
std::string ToDriverName(DatabaseType type, bool apm_enabled);
// The folder of the type's migration files ("postgres" for PostgreSQL, MariaDB
// shares "mysql").
std::string ToMigrationPath(DatabaseType type);
// The scheme a JDBC URL of the type carries after "jdbc:".
std::string ToScheme(DatabaseType type);
// Whether schema statements roll back with their transaction.
bool SupportsDDLRollback(DatabaseType type);

// "{<config name> <url>}" with the URL's password replaced by "xxxxx": the
// type's own pattern, then user information of "scheme://user:password@",
// then the values of "password" and "pwd" parameters. A URL without a
// password is shown unchanged.
std::string ToSafeString(std::string_view url, DatabaseType type);

// The URL alone, masked as ToSafeString masks it.
std::string MaskDatabaseUrl(std::string_view url, DatabaseType type);

}  // namespace zv::metadata::model
