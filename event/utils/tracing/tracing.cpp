#include "event/utils/tracing/tracing.h"

namespace zv::event::utils::tracing {
namespace {

class tracer final : public Tracer {
 public:
  tracer(std::string name, std::shared_ptr<commons::log::WarningLogger> warnings)
      : name_(std::move(name)), warnings_(std::move(warnings)) {}

  Status Close() override { return Ok(); }  // nothing is ever reported

  std::pair<zv::Context, SpanCloseFunction> StartSpanFromContext(const zv::Context& ctx,
                                                                 const std::string& operation) override {
    const auto span = platform::tracing::NewSpan(platform::tracing::SpanFromContext(ctx));
    zv::Context out = platform::tracing::ContextWithSpan(ctx, span);
    auto texts = GetOpentracingSpanIdAndName(out);
    if (!texts) {
      if (warnings_) warnings_->Warningfc(ctx, "Invalid new OpenTracing span for %v because: %v", operation, texts.error());
      return {out, [] {}};
    }
    out = out.WithValue(kTraceIdKey, texts->first).WithValue(kUberTraceIdKey, texts->second);
    return {out, [] {}};
  }

 private:
  std::string name_;
  std::shared_ptr<commons::log::WarningLogger> warnings_;
};

}  // namespace

std::shared_ptr<Tracer> NewTracer(std::string service_name, std::shared_ptr<commons::log::WarningLogger> warnings) {
  return std::make_shared<tracer>(std::move(service_name), std::move(warnings));
}

Result<std::pair<std::string, std::string>> GetOpentracingSpanIdAndName(const zv::Context& ctx) {
  const auto span = platform::tracing::SpanFromContext(ctx);
  if (!span) return std::make_pair(std::string(), std::string());
  if (span->trace_id_high == 0 && span->trace_id_low == 0) {
    return Fail(Error("Unexpected OpenTracing span type: *tracing.SpanContext"));
  }
  return std::make_pair(span->TraceIdText(), span->PaddedString());
}

zv::Context WithSpanTexts(const zv::Context& ctx, commons::log::Logger& logger, bool store_when_empty) {
  auto texts = GetOpentracingSpanIdAndName(ctx);
  if (!texts) {
    logger.Warningfc(ctx, "%s", texts.error());
    return ctx;
  }
  if (texts->first.empty()) {
    logger.Debugfc(ctx, "Span is empty when processing headers for trace-id");
    if (!store_when_empty) return ctx;
  }
  return ctx.WithValue(kTraceIdKey, texts->first).WithValue(kUberTraceIdKey, texts->second);
}

}  // namespace zv::event::utils::tracing
