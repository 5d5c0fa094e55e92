#include "router/service/health/health.h"

#include <cstdio>
#include <cstdlib>

namespace zv::router::service::health {
namespace {

namespace sr = ::zv::api::access::serviceregistry;

class serviceImpl final : public Service {
 public:
  explicit serviceImpl(std::shared_ptr<LocalServicesReporter> local_topology)
      : localTopology_(std::move(local_topology)) {}

  void AddHealthProvider(healthmodel::Provider provider) override {
    if (!provider) {
      std::fputs("Invalid health provider: nil\n", stderr);
      std::abort();
    }
    std::lock_guard lock(healthProvidersLock_);
    healthProviders_.push_back(std::move(provider));
  }

  std::vector<healthmodel::ServiceHealthInfo> LocalServicesHealth(const zv::Context& ctx) override {
    std::vector<healthmodel::ServiceHealthInfo> out;
    if (!localTopology_) return out;
    localTopology_->CollectServiceHealthReport(
        ctx, [&out](const dao::model::LocalService& s, healthmodel::ServiceState state, const std::string& msg) {
          out.push_back({{state, msg}, s.GetServiceId(), s.GetNodeId()});
        });
    return out;
  }

  healthmodel::Info RouterHealth(const zv::Context& ctx) override {
    std::vector<healthmodel::Provider> providers;
    {
      std::lock_guard lock(healthProvidersLock_);
      providers = healthProviders_;
    }
    std::string messages;
    bool healthy = true;
    for (const auto& p : providers) {
      auto info = p(ctx);
      if (info.State == sr::HEALTHY) continue;
      if (!healthy) messages += "; ";
      messages += info.Message;
      healthy = false;
    }
    if (healthy) return {sr::HEALTHY, "OK"};
    return {sr::UNHEALTHY, messages};
  }

 private:
  std::vector<healthmodel::Provider> healthProviders_;
  std::mutex healthProvidersLock_;
  std::shared_ptr<LocalServicesReporter> localTopology_;
};

}  // namespace

ServicePtr NewService(std::shared_ptr<LocalServicesReporter> local_topology) {
  return std::make_shared<serviceImpl>(std::move(local_topology));
}

}  // namespace zv::router::service::health
