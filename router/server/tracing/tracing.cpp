#include "router/server/tracing/tracing.h"

#include "router/utils/log/log.h"

namespace zv::router::server::tracing {

zv::Context StartTraceContext(const zv::Context& ctx, std::string_view operation) {
  zv::Context out = ContextWithSpan(ctx, NewSpan(std::nullopt));
  utils::log::logf(out, utils::log::Level::kTrace, "Beginning of trace id for operation: %s", operation);
  return out;
}

zv::Context NewContextWithSpan(const zv::Context& ctx) {
  const zv::Context background = zv::Context::Background();
  if (auto span = SpanFromContext(ctx)) return ContextWithSpan(background, *span);
  return background;
}

}  // namespace zv::router::server::tracing
