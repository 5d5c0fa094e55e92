// Beginning and carrying traces: the operations the router's components use
// to give their work a trace id. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "platform/context/context.h"
#include "router/server/tracing/span/span.h"

namespace zv::router::server::tracing {

// `ctx` carrying the first span of a new trace, whatever span it carried
// (cancellation, deadline and values stay); logs the beginning at trace level.
zv::Context StartTraceContext(const zv::Context& ctx, std::string_view operation);

// A new background context (never cancelled, no deadline, no values) that
// carries the span of `ctx`, if any.
zv::Context NewContextWithSpan(const zv::Context& ctx);

}  // namespace zv::router::server::tracing
