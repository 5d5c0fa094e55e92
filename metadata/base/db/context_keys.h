// The request-context values the database layer reads. Typed keys; their
// names are internal.
#pragma once

#include <memory>
#include <string>

#include "platform/context/context.h"

namespace zv::commons::newrelic {
class Transaction;
}

namespace zv::metadata::base::db {

class ConnectionSemaphore;
struct TransactionRecord;

// True: the request only reads. Statements are refused and a connection slot
// is waited for instead of refused.
inline const zv::ContextKey<bool> kReadOnly{"read_only"};
// "true": reads run one after the other and keep the request's transaction.
inline const zv::ContextKey<std::string> kForceNoParallel{"force_no_parallel"};
// The request's open transaction; a null pointer once dropped.
inline const zv::ContextKey<std::shared_ptr<const TransactionRecord>> kTransaction{"tx"};
// A connection semaphore that replaces the shared one for this context.
inline const zv::ContextKey<std::shared_ptr<ConnectionSemaphore>> kConnectionSemaphore{"ctx_connection_semaphore"};

// The APM transaction a statement runs in, for instrumented drivers.
inline const zv::ContextKey<std::shared_ptr<commons::newrelic::Transaction>> kApmTransaction{"newrelic_transaction"};

// Whether `ctx` holds read-only true.
inline bool IsReadOnly(const zv::Context& ctx) {
  const bool* v = ctx.Value(kReadOnly);
  return v != nullptr && *v;
}
// Whether `ctx` holds force-no-parallel "true".
inline bool IsForceNoParallel(const zv::Context& ctx) {
  const std::string* v = ctx.Value(kForceNoParallel);
  return v != nullptr && *v == "true";
}

}  // namespace zv::metadata::base::db
