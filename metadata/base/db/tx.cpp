#include "metadata/base/db/tx.h"

#include <random>

#include "metadata/base/db/context_keys.h"
#include "metadata/base/dbutil/dbutil.h"

namespace zv::metadata::base::db {
namespace {

TransactionId RandomId() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  // The top 31 bits of a 63-bit number: never negative.
  return static_cast<TransactionId>((rng() >> 1) >> 32);
}

// Gives the slot back when it goes out of scope, exceptions included.
class ReleaseOnExit {
 public:
  ReleaseOnExit(DatabaseBearer& bearer, const zv::Context& ctx) : bearer_(bearer), ctx_(ctx) {}
  ~ReleaseOnExit() { bearer_.ReleaseConnection(ctx_); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  DatabaseBearer& bearer_;
  const zv::Context& ctx_;
};

}  // namespace

Result<zv::Context> WithTransaction(const zv::Context& ctx, commons::log::Logger& logger, DatabaseBearer& bearer) {
  auto tx = bearer.BeginTransaction(ctx);
  if (!tx) return Fail(tx.error());
  auto record = std::make_shared<TransactionRecord>(TransactionRecord{std::move(*tx), RandomId()});
  logger.Debugfc(ctx, "Opening a new transaction with id %d", record->id);
  return ctx.WithValue(kTransaction, std::shared_ptr<const TransactionRecord>(std::move(record)));
}

std::pair<std::shared_ptr<Transaction>, std::optional<TransactionId>> GetTransaction(const zv::Context& ctx) {
  const auto* rec = ctx.Value(kTransaction);
  if (rec == nullptr || *rec == nullptr) return {nullptr, std::nullopt};
  return {(*rec)->tx, (*rec)->id};
}

Status FinishTransaction(const zv::Context& ctx, DatabaseBearer& bearer, commons::log::Logger& logger,
                         std::exception_ptr failure, const std::function<Status()>& work_error) {
  auto [tx, id] = GetTransaction(ctx);
  std::optional<ReleaseOnExit> release;
  if (id) {
    logger.Debugfc(ctx, "Finish transaction %v", *id);
    release.emplace(bearer, ctx);
  } else {
    logger.Warningfc(ctx, "Finish transaction called without a transaction ID");
  }
  if (failure) {
    if (tx) {
      if (auto r = tx->Rollback(ctx); !r) logger.Warningfc(ctx, "Rollback failed: %v", r.error());
    }
    std::rethrow_exception(failure);
  }
  Status err = work_error ? work_error() : Ok();
  if (!tx) return err;
  if (err) {
    if (auto c = tx->Commit(ctx); !c) {
      logger.Debugfc(ctx, "Commit failed with error %+v", c.error());
      return Fail(zv::Errorf("commit failed: %s", c.error().Text()));
    }
    return Ok();
  }
  if (auto r = tx->Rollback(ctx); !r && !dbutil::ShouldIgnoreRollbackError(ctx, logger, r.error())) {
    logger.Infofc(ctx, "Rollback failed with error %+v, original error %+v", r.error(), err.error());
    return Fail(zv::Errorf("rollback failed with error %s, original error %s", r.error().Text(), err.error().Text())
                    .WithCause(err.error()));
  }
  return err;
}

Status RunInTransaction(const zv::Context& ctx, DatabaseBearer& bearer, commons::log::Logger& logger,
                        const std::function<Status()>& work) {
  Status result = Ok();
  try {
    result = work();
  } catch (...) {
    return FinishTransaction(ctx, bearer, logger, std::current_exception(), nullptr);
  }
  return FinishTransaction(ctx, bearer, logger, nullptr, [&] { return result; });
}

zv::Context ReductTransactionIfNotSupported(const zv::Context& ctx, Dialect dialect) {
  if (IsForceNoParallel(ctx) || dialect == Dialect::kSqlite) return ctx;
  return ctx.WithValue(kTransaction, std::shared_ptr<const TransactionRecord>());
}

}  // namespace zv::metadata::base::db
