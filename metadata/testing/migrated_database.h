// A fresh, migrated metadata database behind a real DatabaseBearer, for
// tests: SQLite in a temporary folder, or a new database on the test
// process's private PostgreSQL or MariaDB server (testing/dbserver; a
// missing server is an error, never a skip).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "metadata/base/db/bearer.h"
#include "metadata/base/db/database_bearer.h"
#include "platform/core/result.h"

namespace zv::metadata::testing {

class MigratedDatabase {
 public:
  // Opens a database of `dialect` (SQLite, PostgreSQL or MariaDB) and
  // applies every shipped migration.
  static Result<std::unique_ptr<MigratedDatabase>> Open(base::db::Dialect dialect);
  // As Open, with `adjust` applied to the bearer's settings at every use
  // (connection limits, parallel selects).
  static Result<std::unique_ptr<MigratedDatabase>> Open(
      base::db::Dialect dialect,
      std::function<void(base::db::DatabaseSettings&)> adjust);
  ~MigratedDatabase();

  const std::shared_ptr<base::db::DatabaseBearer>& bearer() const { return bearer_; }
  const std::shared_ptr<commons::log::Logger>& logger() const { return logger_; }
  // What the engine's own client library opens: the SQLite file, or the
  // server database's data source.
  const std::string& native_target() const { return native_target_; }

 private:
  MigratedDatabase() = default;
  std::shared_ptr<base::db::DatabaseBearer> bearer_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::string dir_;  // SQLite's folder, removed at the end
  std::string native_target_;
};

// "sqlite", "postgres" or "mariadb", for test names.
std::string DialectName(base::db::Dialect dialect);

}  // namespace zv::metadata::testing
