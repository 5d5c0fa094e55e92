// How the access client finds a request's trace id and under which header
// or gRPC metadata key it passes it on.
#pragma once

#include <functional>
#include <string>

#include "platform/context/context.h"

namespace zv::accessclient::models {

// The context value that DefaultTraceIdSupplier reads.
inline const zv::ContextKey<std::string> kTraceIdContextKey{"uber-trace-id"};

struct TraceIdSupplier {
  // The trace id of a request context; empty when it has none.
  std::function<std::string(const zv::Context&)> Extract;
  // The header (or metadata key) that carries it.
  std::string OutgoingHeader{};
};

// Reads kTraceIdContextKey and sends it under "uber-trace-id".
TraceIdSupplier DefaultTraceIdSupplier();

}  // namespace zv::accessclient::models
