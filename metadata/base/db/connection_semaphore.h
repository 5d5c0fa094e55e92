// Connection semaphores: the count of database work that holds a pool
// connection. Every open transaction and every query or statement outside a
// transaction holds one slot. A read-only request waits for a slot up to a
// time-out; any other request is refused at once when none is free.
//
// The shared semaphore has one slot per connection the pool may open. A child
// semaphore gives one context a smaller limit of its own, nested under the
// shared one: it takes its own slot first and a shared slot second, so tasks
// that wait for the child's limit hold no shared slot idle meanwhile.
//
// Both are safe for concurrent use by any number of threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/semaphore/semaphore.h"

namespace zv::metadata::base::db {

class ConnectionSemaphore {
 public:
  virtual ~ConnectionSemaphore() = default;
  // The free slots as text ("1/97" for a child: its own, then the parent's).
  virtual std::string String() const = 0;
  // Gives one slot back; only after it was taken.
  virtual void DoneWithConnection(const zv::Context& ctx) = 0;
  // Takes a slot if one is free now; else "reached maximum number of connections".
  virtual Status TryGetConnection(const zv::Context& ctx) = 0;
  // Takes a slot, waiting up to the time-out or the end of `ctx`. A failure
  // holds no slot afterwards.
  virtual Status WaitForConnection(const zv::Context& ctx) = 0;
};

class SharedConnectionSemaphore final : public ConnectionSemaphore {
 public:
  SharedConnectionSemaphore(std::shared_ptr<commons::log::Logger> logger, int slots,
                            std::chrono::nanoseconds wait_timeout);
  std::string String() const override;
  void DoneWithConnection(const zv::Context& ctx) override;
  Status TryGetConnection(const zv::Context& ctx) override;
  Status WaitForConnection(const zv::Context& ctx) override;

 private:
  // A trace line ending in the free slots; the count is read only when the
  // line is written.
  void TraceLeft(const zv::Context& ctx, commons::log::FormatText format);

  platform::semaphore::Weighted semaphore_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::chrono::nanoseconds wait_timeout_;
};

class ChildConnectionSemaphore final : public ConnectionSemaphore {
 public:
  ChildConnectionSemaphore(std::shared_ptr<commons::log::Logger> logger, int slots,
                           std::chrono::nanoseconds wait_timeout, std::shared_ptr<ConnectionSemaphore> parent);
  std::string String() const override;
  void DoneWithConnection(const zv::Context& ctx) override;
  Status TryGetConnection(const zv::Context& ctx) override;
  Status WaitForConnection(const zv::Context& ctx) override;

 private:
  SharedConnectionSemaphore inner_;
  std::shared_ptr<ConnectionSemaphore> parent_;
};

std::shared_ptr<SharedConnectionSemaphore> NewSharedConnectionSemaphore(std::shared_ptr<commons::log::Logger> logger,
                                                                        int slots, std::chrono::nanoseconds wait_timeout);

// `ctx` with a child semaphore of `slots` under `parent`.
zv::Context WithChildConnectionSemaphore(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                         int slots, std::chrono::nanoseconds wait_timeout,
                                         std::shared_ptr<ConnectionSemaphore> parent);

// The context's own semaphore, else `shared`.
std::shared_ptr<ConnectionSemaphore> GetConnectionSemaphore(const zv::Context& ctx,
                                                            const std::shared_ptr<ConnectionSemaphore>& shared);
// Takes a slot of `sem` by the rule of `ctx`: wait when read-only, else try.
Status AcquireConnection(const zv::Context& ctx, ConnectionSemaphore& sem);

}  // namespace zv::metadata::base::db
