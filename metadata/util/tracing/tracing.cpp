#include "metadata/util/tracing/tracing.h"

#include <mutex>
#include <mutex>

#include "metadata/common/log/log.h"
#include "platform/format/format.h"

namespace zv::metadata::util::tracing {
namespace {

// The process's tracer, replaced whole by NewOpentracingTracer.
struct ProcessTracerSlot {
  std::mutex mu;
  std::shared_ptr<const Tracer> tracer = std::make_shared<const Tracer>("");  // guarded by mu
};

ProcessTracerSlot& ProcessTracer() {
  static ProcessTracerSlot slot;
  return slot;
}

std::shared_ptr<const Tracer> CurrentTracer() {
  std::lock_guard<std::mutex> g(ProcessTracer().mu);
  return ProcessTracer().tracer;
}

}  // namespace

Tracer::Tracer(std::string service_name, std::shared_ptr<commons::log::Logger> warnings)
    : service_name_(std::move(service_name)), warnings_(std::move(warnings)) {}

Span Tracer::NewSpan(const std::optional<Span>& parent) const { return platform::tracing::NewSpan(parent); }

std::pair<std::shared_ptr<const Tracer>, Closer> NewOpentracingTracer(std::string service_name,
                                                                      std::shared_ptr<commons::log::Logger> warnings) {
  auto tracer = std::make_shared<const Tracer>(std::move(service_name), std::move(warnings));
  {
    std::lock_guard<std::mutex> g(ProcessTracer().mu);
    ProcessTracer().tracer = tracer;
  }
  return {tracer, [] { return Ok(); }};
}

std::optional<Span> SpanFromContext(const zv::Context& ctx) { return platform::tracing::SpanFromContext(ctx); }

std::pair<zv::Context, std::function<void()>> StartSpanFromContext(const zv::Context& ctx, std::string operation) {
  const std::shared_ptr<const Tracer> tracer = CurrentTracer();
  const Span span = tracer->NewSpan(SpanFromContext(ctx));
  zv::Context with_span = platform::tracing::ContextWithSpan(ctx, span);
  std::function<void()> finish = [] {};  // nothing is reported
  auto ids = GetOpentracingSpanIdAndName(span);
  if (!ids) {
    if (tracer->Warnings()) {
      tracer->Warnings()->Warningfc(ctx, "Invalid new OpenTracing span for %v because: %v", operation, ids.error());
    }
    return {with_span, finish};
  }
  with_span = with_span.WithValue(common::log::kTraceIdKey, ids->first)
                  .WithValue(common::log::kUberTraceIdKey, ids->second);
  return {with_span, finish};
}

Result<std::pair<std::string, std::string>> GetOpentracingSpanIdAndName(const Span& span) {
  if (span.trace_id_high == 0 && span.trace_id_low == 0) {
    // A span of no trace is not one of this tracer's.
    return Fail(Error("Unexpected OpenTracing span type: *tracing.Span"));
  }
  std::string trace_id = span.TraceIdText();
  std::string context;
  if (span.trace_id_high != 0) {
    context = zv::format::Sprintf("%016x%016x", span.trace_id_high, span.trace_id_low);
  } else {
    context = zv::format::Sprintf("%016x", span.trace_id_low);
  }
  context += zv::format::Sprintf(":%016x:%016x:%x", span.span_id, span.parent_id, span.flags);
  return std::make_pair(std::move(trace_id), std::move(context));
}

}  // namespace zv::metadata::util::tracing
