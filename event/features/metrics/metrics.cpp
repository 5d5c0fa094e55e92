#include "event/features/metrics/metrics.h"

#include "commons/metrics/collector.h"
#include "commons/metrics/providers/providers.h"
#include "platform/context/tasks.h"

namespace zv::event::features::metrics {

Closer SetUpRoutesV1(utils::routes::RouteGroup group, const appcontext::ContextPtr& ctx,
                     const std::shared_ptr<auth::AuthenticationService>& auth) {
  auto config = ctx->Config();
  const auto cfg = config->Get();
  auto collector = commons::metrics::NewCollector(
      commons::metrics::providers::PredefinedProviders(ctx->Home()->ProductVarDir()), cfg.Event.Metrics.Exclude);
  auto logger = ctx->LoggerFactory()->GetLogger("metrics_api");
  Closer closer = [] { return Ok(); };
  if (cfg.Event.Metrics.Enabled) {
    auto [log_ctx, cancel] = zv::WithCancel(ctx->Inner());
    auto metrics_logger = ctx->LoggerFactory()->GetMetricsLogger();
    const auto interval = cfg.Event.Metrics.Interval;
    zv::Go(log_ctx, [collector, log_ctx = log_ctx, metrics_logger, interval] {
      collector->LogWorker(log_ctx, metrics_logger, interval);
    });
    closer = [cancel = cancel] {
      cancel();
      return Ok();
    };
  }
  auto metrics = group.Group("/metrics", auth->AuthRequired());
  metrics.Use(auth->AdminRequired());
  metrics.Handle("GET", "", [collector, config, logger](platform::http::ResponseWriter& w, platform::http::Request& r) {
    logger->Tracefc(r.Context(), "Get");
    // The switch is read at each request: turning it off empties the answer.
    const std::string text = config->Get().Event.Metrics.Enabled ? collector->OpenMetricsCollect(r.Context()) : "";
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(text);
  });
  return closer;
}

}  // namespace zv::event::features::metrics
