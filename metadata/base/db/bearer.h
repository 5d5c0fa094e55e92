// DatabaseBearer: the metadata service's single way to its database. It runs
// every query and statement (inside the context's transaction when there is
// one, else holding a connection slot for the call), opens transactions, and
// hands out statement builders in the dialect's placeholder form.
//
// Implementations are safe for concurrent use by every request task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/sql/builder/builder.h"
#include "platform/sql/builder/dialect.h"
#include "platform/sql/rows.h"
#include "platform/sql/value.h"

namespace zv::metadata::base::db {

using platform::sql::Rows;
using platform::sql::Value;
using platform::sql::builder::Dialect;
using platform::sql::builder::StatementBuilder;

// A transaction of the driver. Safe to call from the tasks of one request.
class Transaction {
 public:
  virtual ~Transaction() = default;
  virtual Status Commit(const zv::Context& ctx) = 0;
  virtual Result<std::int64_t> ExecContext(const zv::Context& ctx, std::string_view text,
                                           std::span<const Value> args) = 0;
  virtual Result<Rows> QueryContext(const zv::Context& ctx, std::string_view text, std::span<const Value> args) = 0;
  // QueryContext's rows handed to `sink` as they are read; its errors
  // returned. QueryContext's rows fed to the sink unless the transaction
  // does better.
  virtual Status QueryContextInto(const zv::Context& ctx, std::string_view text, std::span<const Value> args,
                                  platform::sql::RowSink& sink) {
    return platform::sql::FeedRows(QueryContext(ctx, text, args), sink);
  }
  virtual Status Rollback(const zv::Context& ctx) = 0;
};

// Whether reads may be spread over several tasks.
class Features {
 public:
  virtual ~Features() = default;
  virtual bool ParallelSelectEnabled(const zv::Context& ctx) const = 0;
};

class DatabaseBearer {
 public:
  virtual ~DatabaseBearer() = default;

  // Takes a connection slot by the context's rule and begins a READ
  // COMMITTED transaction; the slot is held until ReleaseConnection. A
  // refused slot gives "Cannot start transaction: <cause>"; a driver refusal
  // gives the slot back and returns the driver's error.
  virtual Result<std::shared_ptr<Transaction>> BeginTransaction(const zv::Context& ctx) = 0;
  // Closes the pool.
  virtual Status Close() = 0;
  virtual Dialect DbType() const = 0;
  // Runs a query; the rows arrive fully read, so the slot is back on return.
  virtual Result<Rows> ExecuteQuery(const zv::Context& ctx, std::string_view text, std::span<const Value> args) = 0;
  // ExecuteQuery with its rows handed to `sink` as they are read instead of
  // returned: the same rows, errors and lines. ExecuteQuery's rows fed to
  // the sink unless the bearer does better.
  virtual Status ExecuteQueryInto(const zv::Context& ctx, std::string_view text, std::span<const Value> args,
                                  platform::sql::RowSink& sink) {
    return platform::sql::FeedRows(ExecuteQuery(ctx, text, args), sink);
  }
  // Runs a statement and returns the rows it affected; refused in a
  // read-only context before any slot is taken.
  virtual Result<std::int64_t> ExecuteStatement(const zv::Context& ctx, std::string_view text,
                                                std::span<const Value> args) = 0;
  virtual const Features& GetFeatures() const = 0;
  // A fresh builder in the dialect's placeholder form.
  virtual StatementBuilder GetStmtBuilder() const = 0;
  virtual Status Ping(const zv::Context& ctx) = 0;
  // Gives the slot of a finished transaction back to the context's semaphore.
  virtual void ReleaseConnection(const zv::Context& ctx) = 0;
  // `ctx` with a connection limit of its own of `slots`, nested under the
  // shared one.
  virtual zv::Context WithChildConnectionSemaphore(const zv::Context& ctx, int slots) = 0;
};

}  // namespace zv::metadata::base::db
