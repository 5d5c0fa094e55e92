#include "metadata/base/db/migrations/migrator.h"

#include <chrono>

#include "metadata/base/dbutil/dbutil.h"
#include "platform/format/format.h"

namespace zv::metadata::base::db::migrations {
namespace {

using model::DatabaseType;

constexpr std::string_view kTable = "md_database_migrations";

// Newlines and spaces only: a tab may belong to the statement.
std::string_view TrimStatement(std::string_view s) {
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// The values as Go prints a slice with %v: in brackets, separated by blanks.
std::string ValuesText(const std::vector<Value>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    const Value& v = values[i];
    switch (v.type()) {
      case Value::Type::kNull: out += "<nil>"; break;
      case Value::Type::kInt: out += std::to_string(v.int_value()); break;
      case Value::Type::kDouble: out += zv::format::Sprintf("%v", v.double_value()); break;
      case Value::Type::kText: out += v.text(); break;
      case Value::Type::kBytes: out += v.bytes(); break;
    }
  }
  return out + "]";
}

std::string Placeholder(DatabaseType type, int n) {
  switch (type) {
    case DatabaseType::kPostgresql: return "$" + std::to_string(n);
    case DatabaseType::kOracle: return ":" + std::to_string(n);
    case DatabaseType::kMssql: return "@p" + std::to_string(n);
    default: return "?";
  }
}

}  // namespace

std::int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string getCreateMigrationTableString(DatabaseType type) {
  std::string id_type = "VARCHAR(255)";
  std::string time_type = "BIGINT";
  bool if_not_exists = true;
  switch (type) {
    case DatabaseType::kSqlite:
      id_type = "TEXT";
      time_type = "INTEGER";
      break;
    case DatabaseType::kMssql:
      if_not_exists = false;
      break;
    case DatabaseType::kOracle:
      id_type = "VARCHAR2(255)";
      time_type = "NUMBER(19,0)";
      if_not_exists = false;
      break;
    default:
      break;
  }
  return std::string("CREATE TABLE ") + (if_not_exists ? "IF NOT EXISTS " : "") + std::string(kTable) + " (id " +
         id_type + " NOT NULL PRIMARY KEY, applied_at " + time_type + ")";
}

MigrationInsert buildMigrationInsertStatement(DatabaseType type, const Migration& m, std::int64_t unix_seconds) {
  MigrationInsert ins;
  ins.text = "INSERT INTO " + std::string(kTable) + " (id,applied_at) VALUES (" + Placeholder(type, 1) + "," +
             Placeholder(type, 2) + ")";
  // SQL Server compares a national-character argument by converting the
  // VARCHAR key column, which defeats its index.
  ins.values = {type == DatabaseType::kMssql ? Value::Varchar(m.id) : Value(m.id), Value(unix_seconds)};
  return ins;
}

Status createMigrationTable(const zv::Context& ctx, MigrationDatabase& db) {
  auto r = db.ExecuteStatement(ctx, getCreateMigrationTableString(db.DbType()), {});
  if (r || dbutil::IsAlreadyExistsError(db.DbType(), r.error())) return Ok();
  return Fail(zv::Errorf("migration failed, could not create database migration table: %w", r.error()));
}

Result<std::vector<std::string>> findExistingMigrations(const zv::Context& ctx, commons::log::Logger&,
                                                        MigrationDatabase& db) {
  // Rows arrive fully read, so there is no result set left open to close.
  auto rows = db.ExecuteQuery(ctx, "SELECT id FROM " + std::string(kTable), {});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto id = (*rows)[i].Text(0);
    if (!id) return Fail(id.error());
    if (!*id) return Fail(Error("migration id is NULL in " + std::string(kTable)));
    ids.push_back(std::move(**id));
  }
  SortMigrationById(ids);
  return ids;
}

Result<std::vector<Migration>> findMigrationsToApply(const zv::Context& ctx, commons::log::Logger& logger,
                                                     MigrationDatabase& db, const std::vector<Migration>& known) {
  auto recorded = findExistingMigrations(ctx, logger, db);
  if (!recorded) return Fail(recorded.error());
  if (auto st = validateNoUnknownMigrations(known, *recorded); !st) return Fail(st.error());
  return combineMissingMigrations(*recorded, known);
}

Status recordMigrationDone(const zv::Context& ctx, MigrationDatabase& db, const Migration& m, const UnixClock& clock) {
  MigrationInsert ins = buildMigrationInsertStatement(db.DbType(), m, clock());
  auto r = db.ExecuteStatement(ctx, ins.text, ins.values);
  if (r) return Ok();
  return Fail(zv::Errorf("Migration recording failed. Once fixed execute this query '%s' with these parameters %s: %w",
                                 ins.text, ValuesText(ins.values), r.error()));
}

namespace {

// The up statements in the transaction of `tctx`, then the record insert.
Result<int> RunStatements(const zv::Context& tctx, commons::log::Logger& logger, MigrationDatabase& db,
                          const Migration& m, const UnixClock& clock) {
  for (std::size_t i = 0; i < m.up.size(); ++i) {
    std::string_view stmt = TrimStatement(m.up[i]);
    auto r = db.ExecuteStatement(tctx, stmt, {});
    if (r) continue;
    logger.Warningfc(tctx, "This error occurred when upgrading the database : '%v'. ", r.error());
    logger.Warningfc(tctx, "The failing statement is '%s'.", stmt);
    logger.Warningfc(tctx, "Your database is in an unexpected state or there is a temporary failure.");
    if (!model::SupportsDDLRollback(db.DbType())) {
      logger.Warningfc(tctx,
                       "Once the problem is fixed you will need to do the upgrade by executing the following queries "
                       "(in this order) then start the service :");
      for (std::size_t j = i + 1; j < m.up.size(); ++j) logger.Warningfc(tctx, "'%s'", TrimStatement(m.up[j]));
      MigrationInsert ins = buildMigrationInsertStatement(db.DbType(), m, clock());
      logger.Warningfc(tctx, "'%s' with these parameters : %s", ins.text, ValuesText(ins.values));
    } else {
      logger.Warningfc(tctx,
                       "Database will be rolled back to the state before this migration. Once you fixed the problem, "
                       "restart the service and it'll retry the failed migration.");
    }
    return Fail(r.error());
  }
  if (auto st = recordMigrationDone(tctx, db, m, clock); !st) return Fail(st.error());
  logger.Infofc(tctx, "Migration %v successfully applied (%v statements)", m.id, m.up.size());
  return static_cast<int>(m.up.size());
}

}  // namespace

Result<int> applySingleMigration(const zv::Context& ctx, commons::log::Logger& logger, MigrationDatabase& db,
                                 const Migration& m, const UnixClock& clock) {
  auto tctx = db.WithTransaction(ctx, logger);
  if (!tctx) return Fail(tctx.error());
  Result<int> result = Fail(Error("migration not run"));
  std::exception_ptr failure;
  try {
    result = RunStatements(*tctx, logger, db, m, clock);
  } catch (...) {
    failure = std::current_exception();
  }
  Status work = result ? Ok() : Status(Fail(result.error()));
  // Rolls back and rethrows after a failure.
  Status finished = db.FinishTransaction(*tctx, logger, failure, work);
  if (!finished) {
    logger.Errorfc(ctx, "Migration %v failed ! Rollback to latest successful migration. Err: %v. Panic : %v", m.id,
                   finished.error(), nullptr);
    return Fail(finished.error());
  }
  return result;
}

Result<int> ApplyMigrations(const zv::Context& ctx, commons::log::Logger& logger, MigrationDatabase& db,
                            const std::vector<Migration>& plan, const UnixClock& clock) {
  int total = 0;
  for (const auto& m : plan) {
    auto n = applySingleMigration(ctx, logger, db, m, clock);
    if (!n) return Fail(n.error());
    total += *n;
  }
  return total;
}

Result<int> ApplyMigrationRecord(const zv::Context& ctx, commons::log::Logger& logger, MigrationDatabase& db,
                                 const std::vector<Migration>& known, const UnixClock& clock) {
  if (auto st = createMigrationTable(ctx, db); !st) return Fail(st.error());
  auto plan = findMigrationsToApply(ctx, logger, db, known);
  if (!plan) return Fail(plan.error());
  return ApplyMigrations(ctx, logger, db, *plan, clock);
}

Status executeMigrations(const zv::Context& ctx, commons::log::Logger& logger, MigrationDatabase& db,
                         const std::vector<Migration>& known, const UnixClock& clock) {
  auto n = ApplyMigrationRecord(ctx, logger, db, known, clock);
  if (!n) return Fail(n.error());
  if (*n > 0) logger.Infofc(ctx, "Applied %d database migrations statements", *n);
  return Ok();
}

Status runMigration(const zv::Context& ctx, commons::log::Logger& logger, const AssetsBearer& assets,
                    MigrationDatabase& db, const UnixClock& clock) {
  auto known = GetMigrationSource(assets, db.DbType());
  if (!known) return Fail(known.error());
  logger.Infofc(ctx, "Applying %d migrations files", known->size());
  return executeMigrations(ctx, logger, db, *known, clock);
}

}  // namespace zv::metadata::base::db::migrations
