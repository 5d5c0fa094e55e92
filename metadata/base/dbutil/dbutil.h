// The configured JDBC URL of the metadata database turned into the string
// its SQL driver takes, and the driver errors that callers treat apart.
//
// Pure functions (apart from trace lines); safe from any thread. Every line
// that shows a URL shows it masked.
#pragma once

#include <string>
#include <string_view>

#include "commons/log/logger.h"
#include "metadata/model/database_type.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::base::dbutil {

using model::DatabaseType;

// The native string for `jdbc_url` of `type` with the user and password put
// in, or the first failure of the translation.
Result<std::string> ToDriverURL(const zv::Context& ctx, commons::log::Logger& logger, DatabaseType type,
                                std::string_view user, std::string_view password, std::string_view jdbc_url);

// The part of `jdbc_url` after "<scheme>://", once the scheme (every "jdbc:"
// removed) is checked against the type's; empty for SQLite and Oracle,
// which are not split.
Result<std::string> splitDbUrl(const zv::Context& ctx, commons::log::Logger& logger, std::string_view jdbc_url,
                               DatabaseType type);

// The classifiers read the driver and native number that the SQL driver
// layer attaches to its errors.

// A table that already exists: SQL Server's error 2714, Oracle's ORA-00955.
bool IsAlreadyExistsError(DatabaseType type, const zv::Error& err);
// The Oracle client libraries could not be loaded.
bool IsOracleDriverError(DatabaseType type, const zv::Error& err);
// SQL Server's error 3903: a rollback after the server had already rolled
// the transaction back. Logs a debug line when it excuses the error.
bool ShouldIgnoreRollbackError(const zv::Context& ctx, commons::log::Logger& logger, const zv::Error& err);

}  // namespace zv::metadata::base::dbutil
