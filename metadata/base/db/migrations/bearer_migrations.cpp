#include "metadata/base/db/migrations/bearer_migrations.h"

#include "metadata/base/db/tx.h"

namespace zv::metadata::base::db::migrations {
namespace {

using model::DatabaseType;

class BearerMigrationDatabase final : public MigrationDatabase {
 public:
  explicit BearerMigrationDatabase(DatabaseBearer& bearer) : bearer_(bearer) {}

  DatabaseType DbType() const override { return DatabaseTypeOf(bearer_.DbType()); }
  Result<std::int64_t> ExecuteStatement(const zv::Context& ctx, std::string_view text,
                                        std::span<const Value> args) override {
    return bearer_.ExecuteStatement(ctx, text, args);
  }
  Result<Rows> ExecuteQuery(const zv::Context& ctx, std::string_view text, std::span<const Value> args) override {
    return bearer_.ExecuteQuery(ctx, text, args);
  }
  Result<zv::Context> WithTransaction(const zv::Context& ctx, commons::log::Logger& logger) override {
    return db::WithTransaction(ctx, logger, bearer_);
  }
  Status FinishTransaction(const zv::Context& ctx, commons::log::Logger& logger, std::exception_ptr failure,
                           const Status& work) override {
    return db::FinishTransaction(ctx, bearer_, logger, failure, [&work] { return work; });
  }

 private:
  DatabaseBearer& bearer_;
};

}  // namespace

DatabaseType DatabaseTypeOf(Dialect dialect) {
  switch (dialect) {
    case Dialect::kSqlite:
      return DatabaseType::kSqlite;
    case Dialect::kMysql:
      return DatabaseType::kMysql;
    case Dialect::kMariadb:
      return DatabaseType::kMariadb;
    case Dialect::kPostgres:
      return DatabaseType::kPostgresql;
    case Dialect::kOracle:
      return DatabaseType::kOracle;
    case Dialect::kMssql:
      return DatabaseType::kMssql;
  }
  return DatabaseType::kNone;
}

std::unique_ptr<MigrationDatabase> NewBearerMigrationDatabase(DatabaseBearer& bearer) {
  return std::make_unique<BearerMigrationDatabase>(bearer);
}

Status ExecMigrations(const zv::Context& ctx, DatabaseBearer& bearer, commons::log::Logger& logger,
                      const AssetsBearer& assets) {
  BearerMigrationDatabase db(bearer);
  return runMigration(ctx, logger, assets, db);
}

}  // namespace zv::metadata::base::db::migrations
