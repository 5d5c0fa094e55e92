// The interface each SQL driver implements; private to the sql library and
// its drivers. The pool (db.h) is the public face.
//
// A Conn and its Stmts are used by one thread at a time (the pool sees to
// that); a Connector is shared by every thread of a pool.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/sql/rows.h"
#include "platform/sql/value.h"

namespace zv::platform::sql::driver {

// A prepared statement bound to one connection.
class Stmt {
 public:
  virtual ~Stmt() = default;
  // Runs the statement and reads every row.
  virtual Result<Rows> Query(const Context& ctx, std::span<const Value> args) = 0;
  // Runs the statement; returns the rows it matched.
  virtual Result<std::int64_t> Exec(const Context& ctx, std::span<const Value> args) = 0;
  // Runs the statement and hands every row to `sink` as it is read; the
  // same rows and errors as Query. Query's rows fed to the sink unless the
  // driver does better.
  virtual Status QueryInto(const Context& ctx, std::span<const Value> args, RowSink& sink) {
    return FeedRows(Query(ctx, args), sink);
  }
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<std::unique_ptr<Stmt>> Prepare(const Context& ctx, std::string_view text) = 0;
  // Begins a transaction at READ COMMITTED (or the engine's nearest level).
  virtual Status Begin(const Context& ctx) = 0;
  virtual Status Commit(const Context& ctx) = 0;
  virtual Status Rollback(const Context& ctx) = 0;
  virtual Status Ping(const Context& ctx) = 0;
  // True once the connection can no longer be used (lost, killed, desynced).
  virtual bool Broken() const = 0;
  // A cheap check before an idle connection is handed out again: false when
  // the server has closed it meanwhile. Never blocks.
  virtual bool StillAlive() { return !Broken(); }
};

// Opens connections for one data source; built by Open without connecting.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual Result<std::unique_ptr<Conn>> Connect(const Context& ctx) = 0;
};

// The connector of driver `name` for `dsn`, or an error for an unknown driver
// or a malformed data source. Never connects.
Result<std::unique_ptr<Connector>> NewConnector(std::string_view name, std::string_view dsn);

// Per-driver factories (each in its own file).
Result<std::unique_ptr<Connector>> NewSqliteConnector(std::string_view dsn);
Result<std::unique_ptr<Connector>> NewPostgresConnector(std::string_view dsn);
Result<std::unique_ptr<Connector>> NewMysqlConnector(std::string_view dsn);
Result<std::unique_ptr<Connector>> NewOdbcConnector(std::string_view dsn);
Result<std::unique_ptr<Connector>> NewOracleConnector(std::string_view dsn);

// The context's error as a Result, or nullopt while it runs.
std::optional<Error> ContextError(const Context& ctx);

}  // namespace zv::platform::sql::driver
