// Trace ids for the metadata service's work: every start-up step, job and
// request runs under a span whose ids its log lines carry. Spans are never
// sampled nor reported; they only name the work.
//
// The tracer and the functions here are safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/tracing/span.h"

namespace zv::metadata::util::tracing {

// The ids of one span.
using Span = platform::tracing::SpanContext;

// Gives out span ids. `warnings` (may be null) receives the warning of a
// span that gives no ids.
class Tracer {
 public:
  explicit Tracer(std::string service_name, std::shared_ptr<commons::log::Logger> warnings = nullptr);
  const std::string& ServiceName() const { return service_name_; }
  // A child of `parent` (same trace), or the first span of a new 64-bit trace.
  Span NewSpan(const std::optional<Span>& parent) const;
  const std::shared_ptr<commons::log::Logger>& Warnings() const { return warnings_; }

 private:
  std::string service_name_;
  std::shared_ptr<commons::log::Logger> warnings_;
};

// Ends the tracer's use; spans started later still get ids.
using Closer = std::function<Status()>;

// A tracer for `service_name`, made the process's tracer (the one
// StartSpanFromContext uses), and its closer.
std::pair<std::shared_ptr<const Tracer>, Closer> NewOpentracingTracer(
    std::string service_name, std::shared_ptr<commons::log::Logger> warnings = nullptr);

// The span a context carries, or nothing.
std::optional<Span> SpanFromContext(const zv::Context& ctx);

// A new span under the process's tracer (a child of the context's span, if
// any): the context carrying it with its "traceid" and "uber-trace-id"
// texts, and the operation that finishes it. A span without ids logs a
// warning and gives a context without the two texts.
std::pair<zv::Context, std::function<void()>> StartSpanFromContext(const zv::Context& ctx, std::string operation);

// The trace id text (lower-case hex without leading zeros; a 128-bit id as
// its high half without leading zeros and its low half as 16 digits) and the
// propagation text "trace:span:parent:flags", each id as 16 hex digits (32
// for a 128-bit trace id), the flags in hex. A span with a zero trace id
// gives "Unexpected OpenTracing span type: %T".
Result<std::pair<std::string, std::string>> GetOpentracingSpanIdAndName(const Span& span);

}  // namespace zv::metadata::util::tracing
