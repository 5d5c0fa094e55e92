// One served entry point as the application runs it: started once with the
// application context, then waited for until it has stopped. The proxy
// engine handler is one; the gRPC server's state-machine handler is adapted
// to it by the routing core.
#pragma once

#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::router::server::appcontext {

class EntrypointHandler {
 public:
  virtual ~EntrypointHandler() = default;
  virtual zv::Status StartWithContext(const zv::Context& ctx) = 0;
  // Ends once the handler has stopped.
  virtual void WaitDone() = 0;
  virtual bool WaitDoneUntil(zv::Context::Clock::time_point deadline) = 0;
};

}  // namespace zv::router::server::appcontext
