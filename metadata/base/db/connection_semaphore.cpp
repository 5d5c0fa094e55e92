#include "metadata/base/db/connection_semaphore.h"

#include "metadata/base/db/context_keys.h"
#include "platform/format/format.h"

namespace zv::metadata::base::db {

using Outcome = platform::semaphore::Weighted::Outcome;

SharedConnectionSemaphore::SharedConnectionSemaphore(std::shared_ptr<commons::log::Logger> logger, int slots,
                                                     std::chrono::nanoseconds wait_timeout)
    : semaphore_(slots), logger_(std::move(logger)), wait_timeout_(wait_timeout) {}

void SharedConnectionSemaphore::TraceLeft(const zv::Context& ctx, commons::log::FormatText format) {
  if (logger_->Enabled(commons::log::Level::kTrace)) logger_->Tracefc(ctx, format, semaphore_.Available());
}

std::string SharedConnectionSemaphore::String() const { return std::to_string(semaphore_.Available()); }

void SharedConnectionSemaphore::DoneWithConnection(const zv::Context& ctx) {
  semaphore_.Release(1);
  TraceLeft(ctx, "Released connection. about %v left");
}

Status SharedConnectionSemaphore::TryGetConnection(const zv::Context& ctx) {
  TraceLeft(ctx, "Acquiring readonly connection. about %v left");
  if (!semaphore_.TryAcquire(1)) return Fail(Error("reached maximum number of connections"));
  TraceLeft(ctx, "Acquired connection. about %v left");
  return Ok();
}

Status SharedConnectionSemaphore::WaitForConnection(const zv::Context& ctx) {
  TraceLeft(ctx, "Acquiring readonly connection. about %v left");
  switch (semaphore_.AcquireFor(ctx, 1, wait_timeout_)) {
    case Outcome::kAcquired:
      TraceLeft(ctx, "Acquired readonly connection. about %v left");
      return Ok();
    case Outcome::kTimedOut:
      return Fail(Error(zv::format::Sprintf("acquiring readonly connection aborted - reached timeout (%v)",
                                            zv::format::Duration(wait_timeout_))));
    case Outcome::kCanceled:
      return Fail(Error("acquiring readonly connection aborted - context cancelled", ErrorKind::kCanceled));
    case Outcome::kTooLarge: break;
  }
  // No slots at all (a limit of 0): nothing can ever be granted.
  // Unavailable: a writer comes back after its back-off.
  return Fail(Error("reached maximum number of connections", ErrorKind::kUnavailable));
}

ChildConnectionSemaphore::ChildConnectionSemaphore(std::shared_ptr<commons::log::Logger> logger, int slots,
                                                   std::chrono::nanoseconds wait_timeout,
                                                   std::shared_ptr<ConnectionSemaphore> parent)
    : inner_(std::move(logger), slots, wait_timeout), parent_(std::move(parent)) {}

std::string ChildConnectionSemaphore::String() const { return inner_.String() + "/" + parent_->String(); }

void ChildConnectionSemaphore::DoneWithConnection(const zv::Context& ctx) {
  inner_.DoneWithConnection(ctx);
  parent_->DoneWithConnection(ctx);
}

// Own slot first: a task that waits for this context's limit must not hold a
// shared slot while it waits, or one busy context starves every other.
Status ChildConnectionSemaphore::TryGetConnection(const zv::Context& ctx) {
  if (auto s = inner_.TryGetConnection(ctx); !s) return s;
  if (auto s = parent_->TryGetConnection(ctx); !s) {
    inner_.DoneWithConnection(ctx);
    return s;
  }
  return Ok();
}

Status ChildConnectionSemaphore::WaitForConnection(const zv::Context& ctx) {
  if (auto s = inner_.WaitForConnection(ctx); !s) return s;
  if (auto s = parent_->WaitForConnection(ctx); !s) {
    inner_.DoneWithConnection(ctx);
    return s;
  }
  return Ok();
}

std::shared_ptr<SharedConnectionSemaphore> NewSharedConnectionSemaphore(std::shared_ptr<commons::log::Logger> logger,
                                                                        int slots, std::chrono::nanoseconds wait_timeout) {
  return std::make_shared<SharedConnectionSemaphore>(std::move(logger), slots, wait_timeout);
}

zv::Context WithChildConnectionSemaphore(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                         int slots, std::chrono::nanoseconds wait_timeout,
                                         std::shared_ptr<ConnectionSemaphore> parent) {
  std::shared_ptr<ConnectionSemaphore> child =
      std::make_shared<ChildConnectionSemaphore>(std::move(logger), slots, wait_timeout, std::move(parent));
  return ctx.WithValue(kConnectionSemaphore, std::move(child));
}

std::shared_ptr<ConnectionSemaphore> GetConnectionSemaphore(const zv::Context& ctx,
                                                            const std::shared_ptr<ConnectionSemaphore>& shared) {
  const auto* own = ctx.Value(kConnectionSemaphore);
  return own != nullptr && *own != nullptr ? *own : shared;
}

Status AcquireConnection(const zv::Context& ctx, ConnectionSemaphore& sem) {
  return IsReadOnly(ctx) ? sem.WaitForConnection(ctx) : sem.TryGetConnection(ctx);
}

}  // namespace zv::metadata::base::db
