// DB: a pool of connections to one database through one driver, with a cache
// of prepared statements per connection.
//
// Open checks the data source but connects to nothing; connections are made
// on demand up to the open limit, kept up to the idle limit, retired after
// their lifetime, and dropped when the driver reports them broken. Every
// query reads its rows completely before it returns, so a connection goes back
// to the pool when the call ends.
//
// A DB is safe for concurrent use by any number of threads.
//
// Drivers: "sqlite3", "postgres", "mysql", "sqlserver" (ODBC through
// FreeTDS), "oracle" (the client library loaded when first connecting).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/sql/error.h"
#include "platform/sql/rows.h"
#include "platform/sql/value.h"

namespace zv::platform::sql {

namespace internal {
struct Pool;
struct TxState;
struct HoldState;
}  // namespace internal

// Figures of a pool at one moment.
struct PoolStats {
  int open = 0;             // connections open, idle or in use
  int idle = 0;             // connections waiting in the pool
  std::int64_t waits = 0;   // acquisitions that had to wait for a connection
  std::int64_t prepares = 0;  // statements prepared on any connection
};

// A transaction on one connection, begun at READ COMMITTED. Copies share the
// transaction; calls from several threads are served one at a time. Ending it
// (Commit or Rollback) returns the connection; a transaction whose last copy
// goes away unended is rolled back.
class Tx {
 public:
  Result<Rows> Query(const Context& ctx, std::string_view text, std::span<const Value> args = {}) const;
  Result<Rows> Query(const Context& ctx, std::string_view text, std::initializer_list<Value> args) const {
    return Query(ctx, text, std::span<const Value>(args.begin(), args.size()));
  }
  // Query's rows handed to `sink` one by one as they are read, its errors
  // returned.
  Status QueryInto(const Context& ctx, std::string_view text, std::span<const Value> args, RowSink& sink) const;
  // Returns the rows matched (an UPDATE that changes nothing still counts).
  Result<std::int64_t> Exec(const Context& ctx, std::string_view text, std::span<const Value> args = {}) const;
  Result<std::int64_t> Exec(const Context& ctx, std::string_view text, std::initializer_list<Value> args) const {
    return Exec(ctx, text, std::span<const Value>(args.begin(), args.size()));
  }
  // Each fails with "sql: transaction has already been committed or rolled
  // back" once the transaction has ended.
  Status Commit(const Context& ctx) const;
  Status Rollback(const Context& ctx) const;

 private:
  friend class DB;
  explicit Tx(std::shared_ptr<internal::TxState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::TxState> state_;
};

// A run of statements outside a transaction that keeps its connection
// between them. Within the hold's context, the calls of the thread that made
// the hold, on the first DB it uses, run on one connection taken on the first
// call and given back to the pool when the hold ends, instead of taking and
// returning one per call; each call still sees what is committed when it runs.
// Calls of other threads, other DBs and transactions use the pool as before.
// A caller that would otherwise wait for a connection takes a held one while
// it sits unused, so a hold never starves anyone. Not copyable; ends (and
// returns the connection) when it goes out of scope.
class ConnectionHold {
 public:
  explicit ConnectionHold(const Context& parent);
  ~ConnectionHold();
  ConnectionHold(const ConnectionHold&) = delete;
  ConnectionHold& operator=(const ConnectionHold&) = delete;

  // The context to run the held calls with.
  const Context& context() const { return ctx_; }

 private:
  std::shared_ptr<internal::HoldState> state_;
  Context ctx_;
};

class DB {
 public:
  // A pool for `driver` and its data source `dsn`; fails for an unknown
  // driver or a data source the driver cannot read. Connects to nothing.
  static Result<std::unique_ptr<DB>> Open(std::string_view driver, std::string_view dsn);
  // Closes the pool (see Close).
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Most connections open at once; 0 or less means no limit. An acquisition
  // beyond it waits until a connection is returned or the context ends.
  void SetMaxOpenConns(int n);
  // Most idle connections kept (default 2); 0 keeps none.
  void SetMaxIdleConns(int n);
  // Connections older than `d` are closed instead of reused; 0 or less: never.
  void SetConnMaxLifetime(std::chrono::steady_clock::duration d);
  // Prepared statements kept per connection (default 256, at least 1).
  void SetStmtCacheSize(std::size_t n);

  // Connects if needed and checks the database answers; Ok at once when
  // connections are made and every one is in use.
  Status Ping(const Context& ctx);
  Result<Rows> Query(const Context& ctx, std::string_view text, std::span<const Value> args = {});
  Result<Rows> Query(const Context& ctx, std::string_view text, std::initializer_list<Value> args) {
    return Query(ctx, text, std::span<const Value>(args.begin(), args.size()));
  }
  // Query's rows handed to `sink` one by one as they are read, its errors
  // returned; the connection is back in the pool on return.
  Status QueryInto(const Context& ctx, std::string_view text, std::span<const Value> args, RowSink& sink);
  // Returns the rows matched.
  Result<std::int64_t> Exec(const Context& ctx, std::string_view text, std::span<const Value> args = {});
  Result<std::int64_t> Exec(const Context& ctx, std::string_view text, std::initializer_list<Value> args) {
    return Exec(ctx, text, std::span<const Value>(args.begin(), args.size()));
  }
  Result<Tx> Begin(const Context& ctx);

  // Closes idle connections and refuses further calls ("sql: database is
  // closed"); connections in use close when they are returned. Idempotent.
  void Close();

  PoolStats Stats() const;

 private:
  explicit DB(std::shared_ptr<internal::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<internal::Pool> pool_;
};

}  // namespace zv::platform::sql
