#include "router/application/services/services.h"

#include <mutex>

#include "router/service/support/support.h"
#include "router/utils/log/log.h"

namespace zv::router::application::services {
namespace {

namespace appcontext = ::zv::router::server::appcontext;
namespace sr = ::zv::api::access::serviceregistry;

class providersHealth : public appcontext::HealthService {
 public:
  void AddHealthProvider(service::health::healthmodel::Provider provider) override {
    std::lock_guard lock(mu_);
    providers_.push_back(std::move(provider));
  }
  service::health::healthmodel::Info RouterHealth(const zv::Context& ctx) override {
    std::vector<service::health::healthmodel::Provider> providers;
    {
      std::lock_guard lock(mu_);
      providers = providers_;
    }
    for (const auto& p : providers) {
      auto info = p(ctx);
      if (info.State != sr::HEALTHY) return info;
    }
    return {sr::HEALTHY, "OK"};
  }
  std::vector<service::health::healthmodel::ServiceHealthInfo> LocalServicesHealth(const zv::Context&) override { return {}; }

 private:
  std::mutex mu_;
  std::vector<service::health::healthmodel::Provider> providers_;
};

class emptyTopology : public appcontext::TopologyView {
 public:
  std::vector<sr::ServiceInfo> CachedGlobalTopology() const override { return {}; }
};

class holder : public Holder {
 public:
  holder(Components c, std::shared_ptr<service::support::BundleService> bundle)
      : c_(std::move(c)), bundle_(std::move(bundle)) {}
  std::shared_ptr<appcontext::HealthService> Health() const override {
    std::lock_guard lock(mu_);
    return c_.health;
  }
  std::shared_ptr<appcontext::TopologyView> Topology() const override {
    std::lock_guard lock(mu_);
    return c_.topology;
  }
  std::shared_ptr<service::support::BundleService> SupportBundle() const override { return bundle_; }
  zv::Context LocalTopologyDone() const override {
    std::lock_guard lock(mu_);
    return *c_.local_topology_done;
  }
  void Wire(Components c) override {
    std::lock_guard lock(mu_);
    if (c.health) c_.health = std::move(c.health);
    if (c.topology) c_.topology = std::move(c.topology);
    if (c.local_topology_done) c_.local_topology_done = std::move(c.local_topology_done);
  }

 private:
  mutable std::mutex mu_;
  Components c_;
  std::shared_ptr<service::support::BundleService> bundle_;
};

}  // namespace

std::shared_ptr<appcontext::HealthService> NewProvidersHealthService() { return std::make_shared<providersHealth>(); }

std::shared_ptr<Holder> NewHolder(const std::shared_ptr<config::Holder>& config, const utils::home::AppHomePtr& home,
                                  Components c) {
  if (!c.health) c.health = NewProvidersHealthService();
  if (!c.topology) c.topology = std::make_shared<emptyTopology>();
  if (!c.local_topology_done) {
    auto [done, close] = zv::WithCancel(zv::Context::Background());
    close();
    c.local_topology_done = done;
  }
  commons::supportbundle::SetLogger(utils::log::CommonLogger());
  std::weak_ptr<config::Holder> weak = config;
  service::support::RegisterConfigFileProvider("system.yaml", [weak] {
    auto cfg = weak.lock();
    return commons::supportbundle::ConfigFile{
        commons::supportbundle::ConfigTree(service::support::ConfigRecordTree(cfg ? cfg->Get() : config::Config{})),
        "system.yaml", commons::supportbundle::ConfigFileType::kYaml};
  });
  return std::make_shared<holder>(std::move(c),
                                  service::support::NewBundleService(config->Get(), home));
}

}  // namespace zv::router::application::services
