// The migrator on the database bearer: the start-up's first use of the
// database, before the banner and before any component is wired.
#pragma once

#include <memory>

#include "commons/log/logger.h"
#include "metadata/base/assets.h"
#include "metadata/base/db/bearer.h"
#include "metadata/base/db/migrations/migrator.h"

namespace zv::metadata::base::db::migrations {

// The database type a dialect of the bearer runs on.
model::DatabaseType DatabaseTypeOf(Dialect dialect);

// The migrator's view of `bearer`: its statements, queries and the
// transactions that travel in the request context. `bearer` must outlive it.
std::unique_ptr<MigrationDatabase> NewBearerMigrationDatabase(DatabaseBearer& bearer);

// Applies the shipped migrations of the bearer's type that the database
// does not record, logging through `logger` (the bearer's "database"
// logger). The start-up ends on its error.
Status ExecMigrations(const zv::Context& ctx, DatabaseBearer& bearer, commons::log::Logger& logger,
                      const AssetsBearer& assets);

}  // namespace zv::metadata::base::db::migrations
