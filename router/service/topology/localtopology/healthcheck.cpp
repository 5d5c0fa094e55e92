#include "router/service/topology/localtopology/healthcheck.h"

#include <vector>

#include "api/access/serviceregistry/serviceregistry.h"
#include "platform/http/url.h"
#include "platform/format/format.h"
#include "router/utils/log/log.h"
#include "router/utils/parallel/parallel.h"

namespace zv::router::service::topology::localtopology {
namespace {

namespace sr = ::zv::api::access::serviceregistry;
using utils::log::Level;
using utils::log::logf;

std::string StateName(ServiceState s) { return ::zv::api::protoutil::EnumString(s); }

class httpHealthChecker final : public healthChecker {
 public:
  httpHealthChecker(std::shared_ptr<client::httpclient::Holder> http, std::chrono::nanoseconds timeout)
      : httpClientHolder_(std::move(http)), requestTimeout_(timeout) {}

  HealthCheckResult HealthCheck(const zv::Context& ctx, const LocalService& service) override {
    const std::string url = buildHealthCheckUrl(service);
    auto [probe_ctx, cancel] = zv::WithTimeout(ctx, requestTimeout_);
    logf(ctx, Level::kTrace, "Checking health of local service '%s' using URL: %s", service.UniqueName(), url);
    HealthCheckResult result = probe(probe_ctx, service, url);
    logf(ctx, Level::kTrace, "Performed health check for local service '%s' and got state: %s", service.UniqueName(),
         StateName(result.State));
    cancel();
    return result;
  }

 private:
  HealthCheckResult probe(const zv::Context& ctx, const LocalService& service, const std::string& url) {
    if (!httpClientHolder_) {
      auto err = zv::Error("no HTTP client to send the health check with");
      logf(ctx, Level::kDebug, "Failed checking health of service '%s' using URL '%s'; error: %+v",
           service.UniqueName(), url, err);
      return {sr::UNHEALTHY, err};
    }
    client::httpclient::ClientRequest request;
    request.method = "GET";
    request.url = url;
    // The body is never read: drop it as it arrives.
    request.sink = [](const client::httpclient::ClientResponse&, std::string_view) { return zv::Ok(); };
    auto response = httpClientHolder_->Do(ctx, std::move(request));
    if (!response) {
      logf(ctx, Level::kDebug, "Checking health of service '%s' using URL '%s' returned an error: %+v",
           service.UniqueName(), url, response.error());
      return {sr::UNHEALTHY, response.error()};
    }
    if (response->status != 200) {
      logf(ctx, Level::kDebug,
           "Checking health of service '%s' using URL '%s' returned unexpected response status: %d",
           service.UniqueName(), url, response->status);
      return {sr::UNHEALTHY, zv::Errorf("Unexpected response status code: %d", response->status)};
    }
    return {sr::HEALTHY, std::nullopt};
  }

  std::shared_ptr<client::httpclient::Holder> httpClientHolder_;
  std::chrono::nanoseconds requestTimeout_;
};

}  // namespace

std::string buildHealthCheckUrl(const LocalService& service) {
  std::string_view path = service.GetHealthCheckEndpoint().path();
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return zv::format::Sprintf("http://%s/%s",
                             platform::http::JoinHostPort(service.HostName(), service.GetHealthCheckEndpoint().port()),
                             path);
}

std::shared_ptr<healthChecker> NewHttpHealthChecker(std::shared_ptr<client::httpclient::Holder> http,
                                                    std::chrono::nanoseconds request_timeout) {
  return std::make_shared<httpHealthChecker>(std::move(http), request_timeout);
}

void checkAndUpdateLocalServicesHealth(const zv::Context& ctx, const utils::configmodel::Config& config,
                                       const dao::model::LocalServiceMap& services, healthChecker& checker) {
  std::vector<dao::model::LocalServicePtr> queue;
  queue.reserve(services.size());
  for (const auto& [name, service] : services) queue.push_back(service);
  // A few probes at a time: a registration storm must not become a thread
  // storm every cycle.
  utils::parallel::ForEachIndex(queue.size(), kMaxConcurrentProbes, [&](std::size_t i) {
    const auto& service = queue[i];
    if (service->State() == sr::SHUTTING_DOWN) return;
    auto result = checker.HealthCheck(ctx, *service);
    updateServiceState(ctx, *service, result.State, std::move(result.Error), config);
  });
}

ServiceState getEffectiveState(const zv::Context& ctx, const LocalService& service, std::int64_t count,
                               std::int64_t threshold, ServiceState probe_state) {
  const ServiceState stored = service.State();
  if (count < threshold) {
    logf(ctx, Level::kTrace,
         "Service with ID %s and node ID %s is still considered %s, it's %s check count is still below threshold "
         "(%d). health check state: %s",
         service.GetServiceId(), service.GetNodeId(), StateName(stored), StateName(probe_state), threshold,
         StateName(probe_state));
    return stored;
  }
  logf(ctx, Level::kDebug,
       "Service with ID %s and node ID %s has %s check count above threshold (%d), was %s but now will be set as %s",
       service.GetServiceId(), service.GetNodeId(), StateName(probe_state), threshold, StateName(stored),
       StateName(probe_state));
  return probe_state;
}

void updateServiceState(const zv::Context& ctx, LocalService& service, ServiceState probe_state,
                        std::optional<zv::Error> probe_error, const utils::configmodel::Config& config) {
  auto& counter = service.GetHealthCounter();
  counter.CountState(probe_state, std::move(probe_error));
  const auto& hc = config.Router.Topology.Local.HealthCheck;
  const ServiceState stored = service.State();
  ServiceState next = stored;
  switch (stored) {
    case sr::SERVICE_STATE_UNSPECIFIED:
      next = probe_state;
      break;
    case sr::HEALTHY:
      if (probe_state != sr::HEALTHY) {
        next = getEffectiveState(ctx, service, counter.UnhealthyCount(), hc.UnhealthyThreshold, probe_state);
      }
      break;
    case sr::UNHEALTHY:
      if (probe_state == sr::HEALTHY) {
        next = getEffectiveState(ctx, service, counter.HealthyCount(), hc.HealthyThreshold, probe_state);
      }
      break;
    default:  // SHUTTING_DOWN stays
      return;
  }
  // Only from the state decided on: an unregistration meanwhile wins.
  if (next != stored) service.CompareAndSetState(stored, next);
}

}  // namespace zv::router::service::topology::localtopology
