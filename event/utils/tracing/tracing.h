// Trace ids of the event service: every request, call and background job
// runs under a span (never sampled nor reported) whose trace id its log
// lines show and whose span-context text its outgoing requests carry.
//
// Everything here is safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "accessclient/models/trace_id.h"
#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/tracing/span.h"

namespace zv::event::utils::tracing {

// The trace id text of the current span.
inline const zv::ContextKey<std::string> kTraceIdKey{"zv.event.opentracing.traceId"};
// The span-context text of the current span ("uber-trace-id"); the access
// client reads the same key for its outgoing requests.
inline const zv::ContextKey<std::string>& kUberTraceIdKey = accessclient::models::kTraceIdContextKey;

// Finishes a span.
using SpanCloseFunction = std::function<void()>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual Status Close() = 0;
  // A span named `operation`: a child of the context's span, or the first
  // of a new trace. The returned context carries the span and its two texts
  // (without the texts, and with a warning, when the span gives no ids).
  virtual std::pair<zv::Context, SpanCloseFunction> StartSpanFromContext(const zv::Context& ctx,
                                                                         const std::string& operation) = 0;
};

// The tracer of the service `service_name`; `warnings` (may be null) gets the
// warning of a span without ids.
std::shared_ptr<Tracer> NewTracer(std::string service_name, std::shared_ptr<commons::log::WarningLogger> warnings);

// The trace id text and span-context text of the context's span: two empty
// texts without a span, "Unexpected OpenTracing span type: %T" for a span
// without ids.
Result<std::pair<std::string, std::string>> GetOpentracingSpanIdAndName(const zv::Context& ctx);

// `ctx` with the two texts of its span, as the REST middleware and the gRPC
// chain put them on every request: a warning "%s" for a span without ids
// (context unchanged), a debug line "Span is empty when processing headers
// for trace-id" when there is no trace id.
zv::Context WithSpanTexts(const zv::Context& ctx, commons::log::Logger& logger, bool store_when_empty);

}  // namespace zv::event::utils::tracing
