// The database bearer over a platform/sql pool: start-up with retries, pool
// limits, connection slots, slow-statement lines, statement builders.
//
// Settings are read through a function at every use, so the current
// configuration applies. The bearer is safe for concurrent use; it lives as
// long as the process and never reopens the pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "commons/newrelic/agent.h"
#include "metadata/base/db/bearer.h"
#include "metadata/base/db/connection_semaphore.h"
#include "platform/sql/db.h"

namespace zv::metadata::base::db {

// The database settings of the current configuration.
struct DatabaseSettings {
  Dialect dialect = Dialect::kSqlite;
  int max_idle_connections = 10;
  int max_open_connections = 100;
  std::chrono::nanoseconds wait_for_connection_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds slow_queries_threshold = std::chrono::seconds(5);
  bool disable_parallel_select = true;
  // Report every query and statement to the APM agent (when there is one).
  bool apm_enabled = false;
};

struct DatabaseBearerOptions {
  // The logger named "database".
  std::shared_ptr<commons::log::Logger> logger;
  // The current settings; called at every use.
  std::function<DatabaseSettings()> settings;
  // The platform/sql driver name and the resolved native connection string.
  std::string driver;
  std::string native_url;
  // When set, resolves the native string at start-up in place of
  // `native_url` (GetDatabaseUrl); its error ends the start-up.
  std::function<Result<std::string>(const zv::Context&)> resolve_url;
  // The database configuration as log lines show it: masked, never a password.
  std::string safe_config;
  // Connection attempts and the pause between them.
  int attempts = 120;
  std::chrono::nanoseconds attempt_interval = std::chrono::seconds(1);
  // The APM agent, or null.
  std::shared_ptr<commons::newrelic::Agent> agent;
  // Measures statements for the slow-statement line; the steady clock by default.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The feature switches; when null, switches over `settings`.
  std::shared_ptr<const Features> features;
};

// The feature switches read from `settings` at every call: parallel reads
// only when not disabled, not refused by the context ("force_no_parallel"
// "true") and not on SQL Server.
std::shared_ptr<const Features> NewFeatures(std::function<DatabaseSettings()> settings);

// Opens the pool with retries and applies the limits. On failure the panic
// line "Could not initialize database (db config: %v): %+v" is written and
// the error returned. Ends early when `ctx` ends.
Result<std::shared_ptr<DatabaseBearer>> NewDatabaseBearer(const zv::Context& ctx, DatabaseBearerOptions options);

// A bearer of `dialect` that connects to nothing: its builders and dialect
// helpers work, its database calls fail. For rendering SQL offline.
std::shared_ptr<DatabaseBearer> NewOfflineDatabaseBearer(Dialect dialect);

// The directory a SQLite connection string names, made with its parents
// 0700; nothing for ":memory:" or a string without a directory.
Status MakeSqliteDirectory(const std::string& native_url);

}  // namespace zv::metadata::base::db
