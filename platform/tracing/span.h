// The span context of a process's own tracer: what a context carries so
// that log lines and outgoing requests share one trace id. Spans are never
// sampled nor reported anywhere; they only name the work.
//
// Plain values; safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context/context.h"

namespace zv::platform::tracing {

struct SpanContext {
  std::uint64_t trace_id_high = 0;
  std::uint64_t trace_id_low = 0;
  std::uint64_t span_id = 0;
  std::uint64_t parent_id = 0;
  std::uint8_t flags = 0;  // 0: not sampled (the process's own traces)

  // A span context of a foreign tracer has no ids; it reads as invalid.
  bool IsValid() const { return (trace_id_high != 0 || trace_id_low != 0) && span_id != 0; }
  // The trace id: hex without leading zeros; with a high half, the high half
  // followed by the low half as exactly 16 digits.
  std::string TraceIdText() const;
  // "trace:span:parent:flags", each in lower-case hex without leading zeros.
  std::string String() const;
  // The same with fixed widths: trace id 16 hex digits (32 with a high half),
  // span and parent ids 16 digits each, flags without leading zeros.
  std::string PaddedString() const;
};

// The header (HTTP) and metadata key (gRPC) that carry a span context.
inline constexpr char kTraceHeader[] = "uber-trace-id";

// Reads the "trace:span:parent:flags" text; nothing when malformed.
std::optional<SpanContext> ParseSpanContext(std::string_view text);

// A new span on the process's tracer: a child of `parent` (same trace, parent
// id = parent's span id), or the first span of a new 64-bit trace.
SpanContext NewSpan(const std::optional<SpanContext>& parent);

// The current span of a context is stored under this key.
inline const zv::ContextKey<SpanContext> kSpanKey{"tracing-span"};

// The span a context carries, or nothing.
std::optional<SpanContext> SpanFromContext(const zv::Context& ctx);
// `ctx` with `span` as its current span.
zv::Context ContextWithSpan(const zv::Context& ctx, const SpanContext& span);

}  // namespace zv::platform::tracing
