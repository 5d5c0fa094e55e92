#include "router/service/topology/localtopology/localtopology.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "accessclient/utils/serviceid/serviceid.h"
#include "api/protoutil/enum.h"
#include "commons/utils/jobutil/jobutil.h"
#include "platform/format/format.h"
#include "router/utils/starttime/starttime.h"
#include "router/utils/tracing/tracing.h"
#include "router/utils/jobutil/jobutil.h"
#include "router/utils/log/log.h"

namespace zv::router::service::topology::localtopology {
namespace {

namespace sr = ::zv::api::access::serviceregistry;
namespace model = dao::model;
using utils::log::Level;
using utils::log::logf;

constexpr auto kMinWait = std::chrono::milliseconds(100);
constexpr int kShutdownAttempts = 3;

std::string ServiceType(const model::LocalService& s) {
  auto id = ::zv::accessclient::utils::serviceid::Parse(s.GetServiceId());
  return id ? id->ServiceType : std::string();
}

std::string LegacyToCurrentType(const std::string& type) {
  if (type == "zv-access") return "zvau";
  if (type == "zv-depotrix") return "zvdp";
  return type;
}

bool isRequiredServiceType(const model::LocalService& s, const utils::configmodel::Config& config) {
  const std::string type = ServiceType(s);
  for (const auto& t : config.Router.Topology.Local.RequiredServiceTypes) {
    if (t == type) return true;
  }
  return false;
}

std::string getLastHealthCheckErrorMessage(const model::LocalService& s) {
  auto err = s.GetHealthCounter().LastError();
  return err ? err->Text() : "UNKNOWN";
}

// Reports every service of the snapshot with its reported state and message
// (each stored state read once, so one report is consistent); returns the
// required-types verdict.
bool reportServiceHealth(const zv::Context& ctx, const model::LocalServiceMap& snapshot,
                         const utils::configmodel::Config& config, const ReportCallbackFunc& report) {
  const auto missing = missingRequiredServiceTypes(snapshot, config);
  std::vector<std::pair<const model::LocalServicePtr*, ServiceState>> states;
  states.reserve(snapshot.size());
  bool some_unhealthy = false;
  bool required_unhealthy = false;
  for (const auto& [name, s] : snapshot) {
    const ServiceState st = s->State();
    states.emplace_back(&s, st);
    if (st != sr::HEALTHY) {
      some_unhealthy = true;
      if (isRequiredServiceType(*s, config)) required_unhealthy = true;
    }
  }
  const bool verdict = missing.empty() && !required_unhealthy;
  std::string suffix;
  if (some_unhealthy) suffix += "; there is at least one unhealthy service";
  if (!missing.empty()) {
    suffix += "; there are missing services: ";
    for (std::size_t i = 0; i < missing.size(); ++i) suffix += (i ? "," : "") + missing[i];
  }
  for (const auto& [sp, st] : states) {
    const auto& s = **sp;
    if (st == sr::HEALTHY) {
      // A healthy service is reported unhealthy only while the node takes
      // no external traffic (the verdict fails): other routers drop every
      // route to a service that is not HEALTHY, so one failed service of a
      // type the node does not require would withdraw all of its peers.
      if (verdict) {
        report(s, sr::HEALTHY, "OK");
      } else {
        logf(ctx, Level::kDebug, "Service with ID '%s' and node ID '%s' is healthy, but will be reported as unhealthy%s",
             s.GetServiceId(), s.GetNodeId(), suffix);
        report(s, sr::UNHEALTHY_PEER, "Service is healthy" + suffix);
      }
    } else {
      report(s, st, getLastHealthCheckErrorMessage(s));
    }
  }
  return verdict;
}

class handler final : public Handler, public std::enable_shared_from_this<handler> {
 public:
  handler(const utils::configmodel::Config& config, dao::localservices::DaoPtr dao, std::string node_id,
          routes::HandlerPtr routes, std::shared_ptr<client::access::Client> access_client, bool tls_enabled,
          std::shared_ptr<healthChecker> checker, std::chrono::nanoseconds shutdown_retry_wait)
      : dao_(std::move(dao)),
        config_(config),
        nodeId_(std::move(node_id)),
        routes_(std::move(routes)),
        accessClient_(std::move(access_client)),
        healthChecker_(std::move(checker)),
        advertisedTlsState_(config.ResolveAdvertisedTlsEnabled(tls_enabled)),
        shutdownRetryWait_(shutdown_retry_wait) {}

  zv::Status AddService(const zv::Context& ctx, const model::LocalServicePtr& service) override {
    logf(ctx, Level::kDebug, "Adding local service. Service ID: %v , Node ID: %v", service->GetServiceId(),
         service->GetNodeId());
    if (auto st = routes_->AddLocalServiceRoute(ctx, *service); !st) return st;
    if (dao_) {
      if (auto st = dao_->Upsert(ctx, service); !st) {
        logf(ctx, Level::kWarn, "Failed persisting local service data for '%s': %v", service->GetServiceId(),
             st.error());
      }
    }
    localServices_.Put({service});
    return zv::Ok();
  }

  void SetShuttingDownState(const zv::Context& ctx, const std::string& unique_name) override {
    auto service = localServices_.Get(unique_name);
    if (!service) {
      logf(ctx, Level::kWarn,
           "Cannot set shutting down state for service '%s' since it was not registered. Ignoring request.",
           unique_name);
      return;
    }
    service->SetState(sr::SHUTTING_DOWN);
    if (dao_) {
      if (auto st = dao_->Delete(ctx, service->GetServiceId()); !st) {
        logf(ctx, Level::kWarn, "Failed clearing persisted local service data for '%s': %v", service->GetServiceId(),
             st.error());
      }
    }
  }

  zv::Result<std::vector<model::LocalServicePtr>> GetAllPersistedLocalServices(const zv::Context& ctx) override {
    if (!dao_) return std::vector<model::LocalServicePtr>{};
    return dao_->FindAll(ctx);
  }

  model::LocalServicePtr GetLocalService(const std::string& unique_name) override {
    return localServices_.Get(unique_name);
  }

  void CollectServiceHealthReport(const zv::Context& ctx, const ReportCallbackFunc& report) override {
    reportServiceHealth(ctx, localServices_.CopyCurrent(), config_, report);
  }

  const zv::Context& Done() const override { return done_.Done(); }

  std::vector<std::string> GetLocalServiceIds() override {
    std::vector<std::string> out;
    localServices_.ForEach([&](const model::LocalServicePtr& s) { out.push_back(s->GetServiceId()); });
    return out;
  }

  std::vector<std::string> GetLocalServiceMatchPaths() override {
    std::vector<std::string> out;
    localServices_.ForEach([&](const model::LocalServicePtr& s) {
      for (const auto& e : s->GetEndpoints()) {
        for (const auto& p : e.paths()) out.push_back(p.match());
      }
    });
    return out;
  }

  LocalRoutingView GetLocalRoutingView() override {
    LocalRoutingView view;
    std::vector<std::string> down;
    for (const auto& [name, s] : localServices_.CopyCurrent()) {
      const ServiceState st = s->State();
      if (st == sr::UNHEALTHY || st == sr::SHUTTING_DOWN) {
        down.push_back(s->GetServiceId());
        continue;
      }
      view.ServingIds.push_back(s->GetServiceId());
      for (const auto& e : s->GetEndpoints()) {
        for (const auto& p : e.paths()) view.ServingPaths.push_back(p.match());
      }
    }
    // An id registered from two node ids is down only when neither serves.
    for (auto& id : down) {
      if (std::find(view.ServingIds.begin(), view.ServingIds.end(), id) == view.ServingIds.end() &&
          std::find(view.DownIds.begin(), view.DownIds.end(), id) == view.DownIds.end()) {
        view.DownIds.push_back(std::move(id));
      }
    }
    return view;
  }

  void StartHeartbeatStream(const zv::Context& ctx) override {
    const auto interval = config_.Router.Topology.Local.HealthCheck.Interval;
    logf(ctx, Level::kDebug, "Starting heartbeat sending job (interval: %v , min-wait-time: %v)",
         zv::format::Duration(interval), zv::format::Duration(kMinWait));
    auto self = shared_from_this();
    utils::jobutil::DoSyncedOnInterval(
        ctx, utils::log::CommonLogger(), "Heartbeats", interval, kMinWait, utils::tracing::StartTraceContext,
        performHeartbeatWithLoggingFunc(), [self](const zv::Context& c) { self->onStop(c); });
  }

  // One cycle; `shutdown` reports every service SHUTTING_DOWN whatever its
  // stored state (a service added after the stop began included).
  zv::Status performHeartbeat(const zv::Context& ctx, bool shutdown = false) {
    std::vector<model::LocalServicePtr> reported_shutting_down;
    auto heartbeat = runHealthChecks(ctx, shutdown, reported_shutting_down);
    logf(ctx, Level::kDebug, "Sending heartbeat information to Access: %+v", heartbeat);
    if (auto st = accessClient_->SendHeartbeat(utils::tracing::NewContextWithSpan(ctx), heartbeat); !st) {
      return zv::Fail(zv::Errorf("failed sending heartbeat information to Access: %+v", st.error()));
    }
    pruneServicesAfterHeartbeatWrite(ctx, reported_shutting_down);
    return zv::Ok();
  }

 private:
  // The heartbeat of the current services; `reported_shutting_down` gets the
  // registrations it reports as SHUTTING_DOWN.
  client::access::HeartbeatInfo runHealthChecks(const zv::Context& ctx, bool shutdown,
                                                std::vector<model::LocalServicePtr>& reported_shutting_down) {
    const auto snapshot = localServices_.CopyCurrent();
    if (shutdown) {
      for (const auto& [name, s] : snapshot) s->SetState(sr::SHUTTING_DOWN);
    } else if (healthChecker_) {
      checkAndUpdateLocalServicesHealth(ctx, config_, snapshot, *healthChecker_);
    }
    client::access::HeartbeatInfo heartbeat;
    const bool verdict = reportServiceHealth(
        ctx, snapshot, config_, [&](const model::LocalService& s, ServiceState state, const std::string&) {
          auto info = s.ToServiceInfo(config_, nodeId_, advertisedTlsState_);
          info.set_state(shutdown ? sr::SHUTTING_DOWN : state);
          if (info.state() == sr::SHUTTING_DOWN) {
            if (auto it = snapshot.find(s.UniqueName()); it != snapshot.end()) {
              reported_shutting_down.push_back(it->second);
            }
          }
          *heartbeat.add_services() = std::move(info);
        });
    handleRequiredServiceTypesState(ctx, verdict);
    return heartbeat;
  }

  void handleRequiredServiceTypesState(const zv::Context& ctx, bool verdict) {
    if (!verdict) {
      if (auto st = routes_->CreateUnhealthyNodeRoute(ctx); !st) {
        logf(ctx, Level::kError, "Failed creating unhealthy node routing rule, incoming requests will be routed to local services");
      }
      return;
    }
    routes_->RemoveUnhealthyNodeRoute(ctx);
    std::call_once(printStartedLogOnlyOnce_, [&] {
      double seconds = 0;
      if (const auto* start = ctx.Value(utils::starttime::kApplicationStartTimeKey)) {
        seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - *start).count();
      }
      const std::string text = zv::format::Sprintf("###   All services started successfully in %.3f seconds   ###", seconds);
      const std::string row(text.size(), '#');
      logf(ctx, Level::kInfo, "\n%s\n%s\n%s", row, text, row);
    });
  }

  // Removes what the heartbeat reported as shutting down, but never a
  // registration made under the same name while the cycle ran.
  void pruneServicesAfterHeartbeatWrite(const zv::Context& ctx,
                                        const std::vector<model::LocalServicePtr>& reported_shutting_down) {
    for (const auto& service : reported_shutting_down) {
      if (!localServices_.DeleteIfSame(service)) continue;
      logf(ctx, Level::kDebug, "Shutting down state was passed to Access for service %s, removing from local services list",
           service->UniqueName());
    }
  }

  std::function<void(const zv::Context&)> performHeartbeatWithLoggingFunc() {
    auto failures = std::make_shared<std::atomic<std::int64_t>>(0);
    auto self = shared_from_this();
    return [self, failures](const zv::Context& ctx) {
      auto st = self->performHeartbeat(ctx);
      if (!st) {
        const auto count = failures->fetch_add(1) + 1;
        logf(ctx, count <= 3 ? Level::kDebug : Level::kError,
             "periodic send heartbeat failed for %d consecutive times. Last error: %v", count, st.error());
        return;
      }
      const auto count = failures->exchange(0);
      if (count > 0) {
        logf(ctx, count <= 3 ? Level::kDebug : Level::kInfo,
             "Periodic send heartbeat succeeded after %d consecutive failures.", count);
      }
    };
  }

  void performShutdownHeartbeat(const zv::Context& ctx) {
    if (localServices_.Len() == 0) {
      logf(ctx, Level::kTrace, "No local services, shutdown heartbeat is a no-op");
      return;
    }
    zv::Context use = ctx;
    if (auto err = ctx.Err()) {
      logf(ctx, Level::kTrace,
           "Perform shutdown heartbeat - provided context already done (context err: %s), using dedicated context instead",
           err->Text());
      use = utils::tracing::StartTraceContext(zv::Context::Background(), "Shutdown Heartbeat");
    }
    localServices_.ForEach([](const model::LocalServicePtr& s) { s->SetState(sr::SHUTTING_DOWN); });
    logf(use, Level::kDebug, "Changed all local services state to %s", ::zv::api::protoutil::EnumString(sr::SHUTTING_DOWN));
    auto [retry_ctx, cancel] = zv::WithCancel(use);
    auto attempts = std::make_shared<std::atomic<int>>(0);
    auto self = shared_from_this();
    auto result = commons::utils::jobutil::RetryWithContext(
        retry_ctx, utils::log::CommonLogger(), "Shutdown Heartbeat", shutdownRetryWait_,
        [self, attempts, use](const zv::Context&) -> zv::Result<bool> {
          auto st = self->performHeartbeat(use, /*shutdown=*/true);
          if (st) return true;
          // The third failure ends the retry at once.
          if (attempts->fetch_add(1) + 1 >= kShutdownAttempts) {
            return std::unexpected(commons::utils::jobutil::NonRetryable(st.error()));
          }
          return std::unexpected(st.error());
        });
    if (!result) logf(use, Level::kError, "Could not perform shutdown heartbeat: %v", result.error());
    cancel();
  }

  void onStop(const zv::Context& ctx) {
    logf(ctx, Level::kTrace, "Sending shutdown heartbeat");
    performShutdownHeartbeat(ctx);
    logf(ctx, Level::kTrace, "Closing Access httpClientHolder");
    accessClient_->Close();
    logf(ctx, Level::kTrace, "Heartbeats stream stopped");
    done_.CloseDoneChannel();
  }

  dao::localservices::DaoPtr dao_;
  const utils::configmodel::Config config_;
  const std::string nodeId_;
  routes::HandlerPtr routes_;
  std::shared_ptr<client::access::Client> accessClient_;
  model::SafeLocalServiceMap localServices_;
  std::shared_ptr<healthChecker> healthChecker_;
  std::once_flag printStartedLogOnlyOnce_;
  const bool advertisedTlsState_;
  const std::chrono::nanoseconds shutdownRetryWait_;
  model::DoneChannelHolder done_;
};

}  // namespace

std::vector<std::string> missingRequiredServiceTypes(const model::LocalServiceMap& services,
                                                     const utils::configmodel::Config& config) {
  std::vector<std::string> missing = config.Router.Topology.Local.RequiredServiceTypes;
  if (missing.empty()) return missing;
  for (const auto& [name, s] : services) {
    const std::string type = LegacyToCurrentType(ServiceType(*s));
    for (auto it = missing.begin(); it != missing.end(); ++it) {
      if (*it == type) {
        missing.erase(it);
        break;
      }
    }
  }
  return missing;
}

HandlerPtr NewHandler(const utils::configmodel::Config& config, utils::home::AppHomePtr home,
                      utils::nodeinfo::HolderPtr node_info, routes::HandlerPtr routes,
                      std::shared_ptr<client::access::Client> access_client, bool tls_enabled,
                      std::shared_ptr<client::httpclient::Holder> http, HandlerOptions options) {
  auto dao = options.dao ? options.dao : dao::localservices::NewDao(home, node_info);
  auto checker = options.checker
                     ? options.checker
                     : NewHttpHealthChecker(std::move(http), config.Router.Topology.Local.HealthCheck.RequestTimeout);
  return std::make_shared<handler>(config, std::move(dao), node_info ? node_info->NodeId() : std::string(),
                                   std::move(routes), std::move(access_client), tls_enabled, std::move(checker),
                                   options.shutdown_retry_wait);
}

}  // namespace zv::router::service::topology::localtopology
