// Beginning and carrying traces: the operations the router's components use
// to give their work, and every request they send, a trace id. Spans are
// never reported; they only name the work. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/http/client/client.h"
#include "platform/tracing/span.h"

namespace zv::router::utils::tracing {

using platform::tracing::kTraceHeader;
using platform::tracing::SpanContext;

// `ctx` carrying the first span of a new trace, whatever span it carried
// (cancellation, deadline and values stay); logs the beginning at trace level.
zv::Context StartTraceContext(const zv::Context& ctx, std::string_view operation);

// A new background context (never cancelled, no deadline, no values) that
// carries the span of `ctx`, if any.
zv::Context NewContextWithSpan(const zv::Context& ctx);

// The span context text of a new trace ("trace:span:0:0").
std::string GenerateTraceId(const zv::Context& ctx, std::string_view operation);

// The valid span `ctx` carries; nothing (logged) when it carries none or an
// invalid one.
std::optional<SpanContext> ExtractJaegerSpan(const zv::Context& ctx);

// Sets "uber-trace-id" of `request` to the span of `ctx`, or to a new trace
// (logged at info level) when `ctx` has none; any value present is replaced.
void AddTraceIdHeader(const zv::Context& ctx, platform::http::ClientRequest& request);

}  // namespace zv::router::utils::tracing
