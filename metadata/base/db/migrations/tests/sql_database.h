// A MigrationDatabase over a platform/sql pool, for running the migrator on
// real databases in tests: the transaction travels in the context.
#pragma once

#include <memory>

#include "metadata/base/db/migrations/migrator.h"
#include "platform/sql/db.h"

namespace zv::metadata::base::db::migrations::testing {

inline const zv::ContextKey<std::shared_ptr<platform::sql::Tx>> kTestTx{"migrations-test-tx"};

class SqlDatabase final : public MigrationDatabase {
 public:
  SqlDatabase(platform::sql::DB& db, model::DatabaseType type) : db_(db), type_(type) {}

  model::DatabaseType DbType() const override { return type_; }
  Result<std::int64_t> ExecuteStatement(const zv::Context& ctx, std::string_view text,
                                        std::span<const Value> args) override {
    if (auto tx = ctx.Value(kTestTx)) return (*tx)->Exec(ctx, text, args);
    return db_.Exec(ctx, text, args);
  }
  Result<Rows> ExecuteQuery(const zv::Context& ctx, std::string_view text, std::span<const Value> args) override {
    if (auto tx = ctx.Value(kTestTx)) return (*tx)->Query(ctx, text, args);
    return db_.Query(ctx, text, args);
  }
  Result<zv::Context> WithTransaction(const zv::Context& ctx, commons::log::Logger&) override {
    if (fail_begin) return Fail(Error("begin refused"));
    auto tx = db_.Begin(ctx);
    if (!tx) return Fail(tx.error());
    return ctx.WithValue(kTestTx, std::make_shared<platform::sql::Tx>(*tx));
  }
  Status FinishTransaction(const zv::Context& ctx, commons::log::Logger&, std::exception_ptr failure,
                           const Status& work) override {
    auto tx = *ctx.Value(kTestTx);
    if (failure) {
      (void)tx->Rollback(ctx);  // the failure is what the caller needs to see
      std::rethrow_exception(failure);
    }
    if (!work) {
      (void)tx->Rollback(ctx);
      return work;
    }
    if (fail_commit) {
      (void)tx->Rollback(ctx);
      return Fail(Error("commit failed: injected"));
    }
    if (auto st = tx->Commit(ctx); !st) return Fail(Error("commit failed: " + st.error().Text()));
    return Ok();
  }

  bool fail_begin = false;
  bool fail_commit = false;

 private:
  platform::sql::DB& db_;
  model::DatabaseType type_;
};

}  // namespace zv::metadata::base::db::migrations::testing
