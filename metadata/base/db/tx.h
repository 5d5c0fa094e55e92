// Transactions that travel in the request context. WithTransaction opens one
// (holding a connection slot) and returns a context carrying it; every query
// and statement the bearer runs with that context, or one derived from it,
// runs inside it; FinishTransaction commits or rolls back and gives the slot
// back on every way out.
//
// Typical use:
//   auto tctx = WithTransaction(ctx, logger, bearer);
//   if (!tctx) return tctx.error();
//   return RunInTransaction(*tctx, bearer, logger, [&] { return Work(*tctx); });
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "commons/log/logger.h"
#include "metadata/base/db/bearer.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::base::db {

// Identifies a transaction in log lines: 0 to 2,147,483,647.
using TransactionId = std::int32_t;

struct TransactionRecord {
  std::shared_ptr<Transaction> tx;
  TransactionId id = 0;
};

// Begins a transaction through `bearer` and returns `ctx` carrying it under a
// fresh random id. A failure leaves nothing to finish.
Result<zv::Context> WithTransaction(const zv::Context& ctx, commons::log::Logger& logger, DatabaseBearer& bearer);

// The context's transaction and its id; both empty when it holds none.
std::pair<std::shared_ptr<Transaction>, std::optional<TransactionId>> GetTransaction(const zv::Context& ctx);

// Ends the transaction of `ctx` (a context from WithTransaction). With
// `failure` set: rollback, slot back, and the failure rethrown. Otherwise the
// work's error decides: none commits ("commit failed: %s" when that fails),
// one rolls back and is returned (wrapped when the rollback fails too, except
// a rollback the server had already made). Without a transaction: a warning,
// and the work's error returned untouched.
Status FinishTransaction(const zv::Context& ctx, DatabaseBearer& bearer, commons::log::Logger& logger,
                         std::exception_ptr failure, const std::function<Status()>& work_error);

// Runs `work` and finishes the transaction of `ctx` on every way out; an
// exception from `work` is rethrown after the rollback.
Status RunInTransaction(const zv::Context& ctx, DatabaseBearer& bearer, commons::log::Logger& logger,
                        const std::function<Status()>& work);

// `ctx` without its transaction, so reads spread over tasks run outside it,
// unless reads are forced one after the other or the dialect is SQLite.
zv::Context ReductTransactionIfNotSupported(const zv::Context& ctx, Dialect dialect);

}  // namespace zv::metadata::base::db
