// A DatabaseBearer decorator for tests: it records every query and statement
// (text and arguments) before passing it on, and may answer a statement
// itself, to inject a failure or an affected-row count.
//
// Safe for concurrent use, as the bearer it wraps.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metadata/base/db/bearer.h"

namespace zv::metadata::testing {

using base::db::DatabaseBearer;
using base::db::Value;

class RecordingDatabaseBearer final : public DatabaseBearer {
 public:
  struct Call {
    bool statement = false;  // ExecuteStatement; otherwise ExecuteQuery
    std::string text;
    std::vector<Value> args;
  };
  // Given a statement and its number (from 1, statements only), a result to
  // return in place of running it, or nothing to run it.
  using StatementHook = std::function<std::optional<Result<std::int64_t>>(const Call& call, std::size_t number)>;

  explicit RecordingDatabaseBearer(std::shared_ptr<DatabaseBearer> inner) : inner_(std::move(inner)) {}

  void SetStatementHook(StatementHook hook);
  std::vector<Call> Calls() const;
  std::size_t Statements() const;
  std::size_t Queries() const;
  // The number of arguments over every recorded call.
  std::size_t Arguments() const;
  void Reset();

  Result<std::shared_ptr<base::db::Transaction>> BeginTransaction(const zv::Context& ctx) override {
    return inner_->BeginTransaction(ctx);
  }
  Status Close() override { return inner_->Close(); }
  base::db::Dialect DbType() const override { return inner_->DbType(); }
  Result<base::db::Rows> ExecuteQuery(const zv::Context& ctx, std::string_view text,
                                                  std::span<const Value> args) override;
  // Recorded as a query, then run by the inner bearer's own way of reading
  // into a sink.
  Status ExecuteQueryInto(const zv::Context& ctx, std::string_view text, std::span<const Value> args,
                          platform::sql::RowSink& sink) override;
  Result<std::int64_t> ExecuteStatement(const zv::Context& ctx, std::string_view text,
                                        std::span<const Value> args) override;
  const base::db::Features& GetFeatures() const override { return inner_->GetFeatures(); }
  base::db::StatementBuilder GetStmtBuilder() const override { return inner_->GetStmtBuilder(); }
  Status Ping(const zv::Context& ctx) override { return inner_->Ping(ctx); }
  void ReleaseConnection(const zv::Context& ctx) override { inner_->ReleaseConnection(ctx); }
  zv::Context WithChildConnectionSemaphore(const zv::Context& ctx, int slots) override {
    return inner_->WithChildConnectionSemaphore(ctx, slots);
  }

 private:
  std::shared_ptr<DatabaseBearer> inner_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;     // guarded by mu_
  std::size_t statements_ = 0;  // guarded by mu_
  StatementHook hook_;          // guarded by mu_
};

}  // namespace zv::metadata::testing
