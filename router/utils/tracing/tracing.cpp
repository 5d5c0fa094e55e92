#include "router/utils/tracing/tracing.h"

#include "router/utils/log/log.h"

namespace zv::router::utils::tracing {

using platform::tracing::ContextWithSpan;
using platform::tracing::NewSpan;
using platform::tracing::SpanFromContext;
using utils::log::Level;
using utils::log::logf;

zv::Context StartTraceContext(const zv::Context& ctx, std::string_view operation) {
  zv::Context out = ContextWithSpan(ctx, NewSpan(std::nullopt));
  logf(out, Level::kTrace, "Beginning of trace id for operation: %s", operation);
  return out;
}

zv::Context NewContextWithSpan(const zv::Context& ctx) {
  const zv::Context background = zv::Context::Background();
  if (auto span = SpanFromContext(ctx)) return ContextWithSpan(background, *span);
  return background;
}

std::string GenerateTraceId(const zv::Context&, std::string_view) {
  // The router's tracer always yields its own span contexts, so the text is
  // never empty; the operation name only names the (unreported) span.
  return NewSpan(std::nullopt).String();
}

std::optional<SpanContext> ExtractJaegerSpan(const zv::Context& ctx) {
  auto span = SpanFromContext(ctx);
  if (!span) {
    logf(ctx, Level::kTrace, "Trace id span is empty when processing context");
    return std::nullopt;
  }
  if (!span->IsValid()) {
    logf(ctx, Level::kWarn, "Trace id span is invalid (jaeger) when processing context: %s", span->String());
    return std::nullopt;
  }
  return span;
}

void AddTraceIdHeader(const zv::Context& ctx, platform::http::ClientRequest& request) {
  std::string value;
  if (auto span = ExtractJaegerSpan(ctx)) {
    value = span->String();
  } else {
    value = GenerateTraceId(ctx, "request-wihtout-traceid");
    logf(ctx, Level::kInfo, "Did not find TraceId in the request, generated a new one, traceId '%s' - URL '%s'", value,
         request.url);
  }
  logf(ctx, Level::kTrace, "Populating request to '%s' with header %s: %s", request.url, kTraceHeader, value);
  request.headers.Set(kTraceHeader, value);
}

}  // namespace zv::router::utils::tracing
