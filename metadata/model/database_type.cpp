#include "metadata/model/database_type.h"

#include <re2/re2.h>

#include "commons/utils/stringutil/secrets.h"
#include "platform/format/format.h"

namespace zv::metadata::model {
namespace {

constexpr std::string_view kMasked = "xxxxx";

struct TypeInfo {
  DatabaseType type;
  std::string_view config_name;
  std::string_view driver;
  std::string_view apm_driver;
  std::string_view migration_path;
  std::string_view scheme;
  bool ddl_rollback;
};

constexpr TypeInfo kTypes[] = {
    {DatabaseType::kSqlite, "sqlite", "sqlite3", "nrsqlite3", "sqlite", "sqlite", true},
    {DatabaseType::kMysql, "mysql", "mysql", "nrmysql", "mysql", "mysql", false},
    {DatabaseType::kMssql, "mssql", "sqlserver", "sqlserver", "mssql", "sqlserver", true},
    {DatabaseType::kOracle, "oracle", "oracle", "oracle", "oracle", "oracle", false},
    {DatabaseType::kPostgresql, "postgresql", "postgres", "nrpostgres", "postgres", "postgresql", true},
    {DatabaseType::kMariadb, "mariadb", "mysql", "nrmysql", "mysql", "mariadb", false},
};

const TypeInfo* Info(DatabaseType type) {
  for (const auto& info : kTypes) {
    if (info.type == type) return &info;
  }
  return nullptr;
}

// The patterns of a password before "@"; the first group is the password.
// Greedy on purpose: a password may itself hold "@". The "password=" forms
// of every type are masked apart (MaskPasswordValues).
const RE2* PasswordPattern(DatabaseType type) {
  static const RE2 oracle("^[^/]+/(.*)@");
  static const RE2 mysql("^[^:]+:(.*)@");
  static const RE2 mssql("^sqlserver://[^:]*:(.*)@");
  switch (type) {
    case DatabaseType::kOracle: return &oracle;
    case DatabaseType::kMysql:
    case DatabaseType::kMariadb: return &mysql;
    case DatabaseType::kMssql: return &mssql;
    default: return nullptr;
  }
}

}  // namespace

std::optional<DatabaseType> DatabaseTypeFromName(std::string_view name) {
  if (name == "derby") return DatabaseType::kSqlite;
  for (const auto& info : kTypes) {
    if (info.config_name == name) return info.type;
  }
  return std::nullopt;
}

std::string ToConfigName(DatabaseType type) {
  const TypeInfo* info = Info(type);
  return info == nullptr ? std::string() : std::string(info->config_name);
}

std::string ToDriverName(DatabaseType type, bool apm_enabled) {
  const TypeInfo* info = Info(type);
  if (info == nullptr) return {};
  return std::string(apm_enabled ? info->apm_driver : info->driver);
}

std::string ToMigrationPath(DatabaseType type) {
  const TypeInfo* info = Info(type);
  return info == nullptr ? std::string() : std::string(info->migration_path);
}

std::string ToScheme(DatabaseType type) {
  const TypeInfo* info = Info(type);
  return info == nullptr ? std::string() : std::string(info->scheme);
}

bool SupportsDDLRollback(DatabaseType type) {
  const TypeInfo* info = Info(type);
  return info != nullptr && info->ddl_rollback;
}

std::string MaskDatabaseUrl(std::string_view url, DatabaseType type) {
  // User information first: the type's pattern then turns its "*****" into
  // the usual "xxxxx" where both apply.
  std::string masked = commons::utils::stringutil::MaskUrlCredentials(url);
  if (const RE2* pattern = PasswordPattern(type)) {
    re2::StringPiece input(masked);
    re2::StringPiece password;
    if (RE2::PartialMatch(input, *pattern, &password)) {
      const auto at = static_cast<std::size_t>(password.data() - masked.data());
      masked.replace(at, password.size(), kMasked);
    }
  }
  return commons::utils::stringutil::MaskPasswordValues(masked, kMasked);
}

std::string ToSafeString(std::string_view url, DatabaseType type) {
  return zv::format::Sprintf("{%s %s}", ToConfigName(type), MaskDatabaseUrl(url, type));
}

}  // namespace zv::metadata::model
