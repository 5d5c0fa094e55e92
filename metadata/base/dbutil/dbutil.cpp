#include "metadata/base/dbutil/dbutil.h"

#include "metadata/base/dbutil/jdbc/jdbc.h"
#include "metadata/base/dbutil/mssql/mssql.h"
#include "metadata/base/dbutil/mysql/mysql.h"
#include "metadata/base/dbutil/oracle/oracle.h"
#include "metadata/base/dbutil/postgres/postgres.h"
#include "platform/format/format.h"
#include "platform/sql/error.h"

namespace zv::metadata::base::dbutil {
namespace {

bool IsSqlServerError(const zv::Error& err, std::int64_t number) {
  const auto* detail = platform::sql::DetailOf(err);
  return detail != nullptr && detail->driver == model::ToDriverName(DatabaseType::kMssql, false) &&
         detail->native == number;
}

void EraseAll(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

Result<std::string> splitDbUrl(const zv::Context& ctx, commons::log::Logger& logger, std::string_view jdbc_url,
                               DatabaseType type) {
  jdbc::TraceStep step(ctx, logger, "JDBC URL split");
  if (type == DatabaseType::kSqlite || type == DatabaseType::kOracle) {
    logger.Tracefc(ctx, "JDBC URL split: skipped because of type %d", model::ToInt(type));
    return std::string();
  }
  const std::size_t sep = jdbc_url.find("://");
  if (sep == std::string_view::npos) return Fail(Error("could not parse the jdbc url"));
  std::string scheme(jdbc_url.substr(0, sep));
  EraseAll(scheme, "jdbc:");
  if (scheme != model::ToScheme(type)) {
    return Fail(zv::Errorf("scheme '%v' is different from the specified database type '%v'. url: '%v'", scheme,
                                   model::ToScheme(type), model::MaskDatabaseUrl(jdbc_url, type)));
  }
  return std::string(jdbc_url.substr(sep + 3));
}

Result<std::string> ToDriverURL(const zv::Context& ctx, commons::log::Logger& logger, DatabaseType type,
                                std::string_view user, std::string_view password, std::string_view jdbc_url) {
  jdbc::TraceStep step(ctx, logger, "JDBC to Native URL conversion");
  auto rest = splitDbUrl(ctx, logger, jdbc_url, type);
  if (!rest) return Fail(rest.error());
  logger.Tracefc(ctx, "JDBC to Native URL conversion: URL extracted from JDBC: %s", model::MaskDatabaseUrl(*rest, type));
  Result<std::string> native;
  switch (type) {
    case DatabaseType::kMysql:
    case DatabaseType::kMariadb: native = mysql::Convert(ctx, logger, *rest, user, password); break;
    case DatabaseType::kMssql: native = mssql::Convert(ctx, logger, *rest, user, password); break;
    case DatabaseType::kPostgresql: native = postgres::Convert(ctx, logger, *rest, user, password); break;
    case DatabaseType::kOracle: native = oracle::Convert(ctx, logger, jdbc_url, user, password); break;
    default: return Fail(zv::Errorf("unexpected database type: %d", model::ToInt(type)));
  }
  if (!native) return native;
  if (native->empty()) return Fail(Error("could not identify database url"));
  return native;
}

bool IsAlreadyExistsError(DatabaseType type, const zv::Error& err) {
  switch (type) {
    case DatabaseType::kMssql: return IsSqlServerError(err, 2714);
    case DatabaseType::kOracle: return err.Text().find("ORA-00955") != std::string::npos;
    default: return false;
  }
}

bool IsOracleDriverError(DatabaseType type, const zv::Error& err) {
  return type == DatabaseType::kOracle && err.Text().find("ORA-00000: DPI-1047") != std::string::npos;
}

bool ShouldIgnoreRollbackError(const zv::Context& ctx, commons::log::Logger& logger, const zv::Error& err) {
  if (!IsSqlServerError(err, 3903)) return false;
  logger.Debugfc(ctx, "Ignoring Microsoft SQL Server error on a transaction that was automatically rolled back");
  return true;
}

}  // namespace zv::metadata::base::dbutil
