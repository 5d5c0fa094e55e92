#include "metadata/base/metrics/metric_service.h"

#include "metadata/base/config_bearer.h"
#include "metadata/base/home.h"
#include "metadata/base/logger_bearer.h"

namespace zv::metadata::base::metrics {
namespace {

class metricService final : public MetricService {
 public:
  metricService(std::shared_ptr<commons::metrics::Collector> collector,
                std::shared_ptr<base::ConfigBearer> config)
      : collector_(std::move(collector)), config_(std::move(config)) {}
  ~metricService() override { (void)Close(); }

  void StartLog(const zv::Context& parent, std::shared_ptr<commons::log::Logger> logger,
                std::chrono::nanoseconds interval) {
    auto [ctx, cancel] = zv::WithCancel(parent);
    std::lock_guard lock(mu_);
    cancel_ = cancel;
    tasks_.Go([collector = collector_, ctx = ctx, logger = std::move(logger), interval] {
      collector->LogWorker(ctx, logger, interval);
    });
  }

  Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (cancel_) cancel_();
      cancel_ = nullptr;
    }
    tasks_.Join();
    return Ok();
  }

  std::string OpenMetricsCollect(const zv::Context& ctx) override {
    if (!config_->Get()->Metrics.Enabled) return "";
    return collector_->OpenMetricsCollect(ctx);
  }

 private:
  std::shared_ptr<commons::metrics::Collector> collector_;
  std::shared_ptr<base::ConfigBearer> config_;
  std::mutex mu_;
  std::function<void()> cancel_;  // guarded by mu_; empty when no log runs
  zv::TaskOwner tasks_;
};

}  // namespace

Providers AllProviders(const AppContainer& container) {
  return commons::metrics::providers::PredefinedProviders(container.HomeDir()->HomeVarDirectory());
}

std::shared_ptr<MetricService> NewMetricService(const AppContainer& container, Providers providers) {
  const auto cfg = container.Config()->Get();
  auto service = std::make_shared<metricService>(commons::metrics::NewCollector(std::move(providers), cfg->Metrics.Exclude),
                                                 container.Config());
  if (cfg->Metrics.Enabled && !cfg->Logging.Metrics.FilePath.empty()) {
    service->StartLog(container.Ctx(), container.Logger()->GetMetricLogger(), cfg->Metrics.Interval);
  }
  return service;
}

}  // namespace zv::metadata::base::metrics
