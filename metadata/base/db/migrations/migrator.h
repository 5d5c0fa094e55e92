// The migrator: creates the table md_database_migrations when missing, plans
// the shipped migrations of the database type that it does not record, and
// applies each in a transaction of its own that also records it.
//
// It runs once, on the start-up task, before anything else uses the
// database; the functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/base/assets.h"
#include "metadata/base/db/migrations/migration_file.h"
#include "metadata/model/database_type.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/sql/rows.h"
#include "platform/sql/value.h"

namespace zv::metadata::base::db::migrations {

using platform::sql::Rows;
using platform::sql::Value;

// What the migrator needs of the database: statements and queries (inside
// the context's transaction when it carries one) and transactions that
// travel in the context.
class MigrationDatabase {
 public:
  virtual ~MigrationDatabase() = default;
  virtual model::DatabaseType DbType() const = 0;
  // Rows affected.
  virtual Result<std::int64_t> ExecuteStatement(const zv::Context& ctx, std::string_view text,
                                                std::span<const Value> args) = 0;
  virtual Result<Rows> ExecuteQuery(const zv::Context& ctx, std::string_view text, std::span<const Value> args) = 0;
  // `ctx` carrying a new transaction.
  virtual Result<zv::Context> WithTransaction(const zv::Context& ctx, commons::log::Logger& logger) = 0;
  // Ends the transaction of `ctx`: rollback and rethrow with `failure`;
  // otherwise commit when `work` is fine ("commit failed: %s" when that
  // fails) and roll back when it is not, returning its error.
  virtual Status FinishTransaction(const zv::Context& ctx, commons::log::Logger& logger, std::exception_ptr failure,
                                   const Status& work) = 0;
};

// The statement that creates the migration table on `type`.
std::string getCreateMigrationTableString(model::DatabaseType type);

// The insert that records `m` with the time `unix_seconds`, in the type's
// placeholder form, and its two values.
struct MigrationInsert {
  std::string text;
  std::vector<Value> values;
};
MigrationInsert buildMigrationInsertStatement(model::DatabaseType type, const Migration& m, std::int64_t unix_seconds);

// Seconds since 1970 for the record; replaceable by tests.
using UnixClock = std::function<std::int64_t()>;
std::int64_t SystemUnixSeconds();

// Loads the shipped migrations of the database's type and applies the
// missing ones. Errors: an unreadable or malformed file (before the table is
// touched), "migration failed, could not create database migration table:
// <cause>", a recorded id the program does not ship ("unknown migration in
// database"), or the first failing migration's error.
Status runMigration(const zv::Context& ctx, commons::log::Logger& logger, const AssetsBearer& assets,
                    MigrationDatabase& db, const UnixClock& clock = SystemUnixSeconds);

// The steps of runMigration, for callers that bring their own migrations.
Status executeMigrations(const zv::Context& ctx, commons::log::Logger& logger, MigrationDatabase& db,
                         const std::vector<Migration>& known, const UnixClock& clock = SystemUnixSeconds);
// Statements applied, or the error (counted as -1 by the original contract).
Result<int> ApplyMigrationRecord(const zv::Context& ctx, commons::log::Logger& logger, MigrationDatabase& db,
                                 const std::vector<Migration>& known, const UnixClock& clock = SystemUnixSeconds);
Status createMigrationTable(const zv::Context& ctx, MigrationDatabase& db);
Result<std::vector<std::string>> findExistingMigrations(const zv::Context& ctx, commons::log::Logger& logger,
                                                        MigrationDatabase& db);
Result<std::vector<Migration>> findMigrationsToApply(const zv::Context& ctx, commons::log::Logger& logger,
                                                     MigrationDatabase& db, const std::vector<Migration>& known);
Result<int> ApplyMigrations(const zv::Context& ctx, commons::log::Logger& logger, MigrationDatabase& db,
                            const std::vector<Migration>& plan, const UnixClock& clock = SystemUnixSeconds);
// One migration in its own transaction, recorded in it; the number of its
// statements. Rethrows an exception of a statement after the rollback.
Result<int> applySingleMigration(const zv::Context& ctx, commons::log::Logger& logger, MigrationDatabase& db,
                                 const Migration& m, const UnixClock& clock = SystemUnixSeconds);
Status recordMigrationDone(const zv::Context& ctx, MigrationDatabase& db, const Migration& m,
                           const UnixClock& clock = SystemUnixSeconds);

}  // namespace zv::metadata::base::db::migrations
