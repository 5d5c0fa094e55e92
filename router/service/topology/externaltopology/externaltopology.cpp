#include "router/service/topology/externaltopology/externaltopology.h"

#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/url.h"
#include "platform/format/format.h"
#include "router/utils/tracing/tracing.h"
#include "router/utils/jobutil/jobutil.h"
#include "router/utils/log/log.h"
#include "platform/context/tasks.h"

namespace zv::router::service::topology::externaltopology {
namespace {

namespace model = dao::model;
using utils::log::Level;
using utils::log::logf;

constexpr auto kMinWait = std::chrono::milliseconds(100);

// An unbuffered hand-off from the polling job to the verifier: Send returns
// once the receiver took the value, or false when the channel was closed or
// the sender's context ended first.
class Rendezvous {
 public:
  bool Send(const zv::Context& ctx, model::ExternalServices value) {
    auto wake = ctx.OnDone([this] { notify(); });
    std::unique_lock lock(mu_);
    if (closed_) return false;
    slot_ = std::move(value);
    const auto ticket = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket || closed_ || ctx.Done(); });
    if (taken_ >= ticket) return true;
    slot_.reset();
    return false;
  }

  std::optional<model::ExternalServices> Receive(const zv::Context& ctx) {
    auto wake = ctx.OnDone([this] { notify(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_ || ctx.Done(); });
    if (!slot_) return std::nullopt;
    auto out = std::move(slot_);
    slot_.reset();
    taken_ = sent_;
    cv_.notify_all();
    return out;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<model::ExternalServices> slot_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

void verifyExternalRouterPing(const zv::Context& ctx, const std::shared_ptr<client::httpclient::Holder>& http,
                              const externalNode& node, std::chrono::nanoseconds deadline) {
  auto [ping_ctx, cancel] = zv::WithTimeout(ctx, deadline);
  client::httpclient::ClientRequest request;
  request.method = "GET";
  request.url = node.pingUrl();
  request.sink = [](const client::httpclient::ClientResponse&, std::string_view) { return zv::Ok(); };
  if (!http) {
    logf(ctx, Level::kWarn, "Failed issuing ping request to external node '%s' at address '%s': %v", node.nodeId,
         node.baseUrl, zv::Error("no HTTP client"));
    cancel();
    return;
  }
  auto response = http->Do(ping_ctx, std::move(request));
  if (!response) {
    logf(ctx, Level::kWarn, "Failed pinging external node '%s' at address '%s': %v", node.nodeId, node.baseUrl,
         response.error());
  } else if (response->status == 200) {
    logf(ctx, Level::kDebug, "Successfully verified external node '%s' at address '%s'", node.nodeId, node.baseUrl);
  } else {
    logf(ctx, Level::kWarn, "Unexpected response status code (%d) when pinging external node '%s' at address '%s'",
         response->status, node.nodeId, node.baseUrl);
  }
  cancel();
}

class handler final : public Handler, public std::enable_shared_from_this<handler> {
 public:
  handler(const utils::configmodel::Config& config, routes::HandlerPtr routes,
          std::shared_ptr<client::access::Client> access_client, localtopology::HandlerPtr local_topology)
      : config_(config),
        routes_(std::move(routes)),
        accessClient_(std::move(access_client)),
        localTopology_(std::move(local_topology)),
        cachedGlobalTopology_(std::make_shared<const client::access::Topology>()),
        topologyUpdate_(std::make_shared<Rendezvous>()) {}

  std::shared_ptr<const client::access::Topology> CachedGlobalTopology() const override {
    return std::atomic_load(&cachedGlobalTopology_);
  }

  void StartTopologyPolling(const zv::Context& ctx,
                            const std::shared_ptr<client::httpclient::Holder>& http_client) override {
    const auto interval = config_.Router.Topology.External.Refresh.Interval;
    zv::Go(ctx, [ctx, http_client, interval, queue = topologyUpdate_] {
      verifyOnUpdate(ctx, http_client, interval, queue);
    });
    logf(ctx, Level::kDebug, "Starting external topology job (interval: %v , min-wait-time: %v)",
         zv::format::Duration(interval), zv::format::Duration(kMinWait));
    auto self = shared_from_this();
    utils::jobutil::DoSyncedOnInterval(
        ctx, utils::log::CommonLogger(), "Topology Refresh", interval, kMinWait, utils::tracing::StartTraceContext,
        [self](const zv::Context& c) { self->performTopologyRead(c); },
        [self](const zv::Context& c) { self->onStop(c); });
  }

 private:
  void performTopologyRead(const zv::Context& ctx) {
    logf(ctx, Level::kTrace, "Fetching external topology from Access");
    auto topology = accessClient_->GetTopology(ctx);
    if (topology && utils::log::Current()->Enabled(utils::log::ToCommon(Level::kTrace))) {
      client::access::HeartbeatInfo as_record;
      for (const auto& s : topology->Services) *as_record.add_services() = s;
      std::string json;
      auto st = google::protobuf::util::MessageToJsonString(as_record, &json);
      if (st.ok()) {
        logf(ctx, Level::kTrace, "Received topology: %s", json);
      } else {
        logf(ctx, Level::kTrace, "Error marshalling topology to json: %v", std::string(st.message()));
      }
    }
    if (!topology) {
      logf(ctx, Level::kError, "Failed fetching external topology from Access: %+v", topology.error());
      return;
    }
    auto cached = std::make_shared<const client::access::Topology>(std::move(*topology));
    std::atomic_store(&cachedGlobalTopology_, cached);

    std::vector<std::shared_ptr<const model::ServiceInfo>> records;
    records.reserve(cached->Services.size());
    // The records live as long as `cached`; share its ownership.
    for (const auto& s : cached->Services) records.emplace_back(cached, &s);
    auto builder = model::NewExternalServicesBuilder();
    builder.WithRequiredServiceTypes(config_.Router.Topology.Local.RequiredServiceTypes)
        .WithHeartbeatStaleDuration(config_.Router.Topology.External.Refresh.MaxStaleHeartbeat);
    builder.WithLocalNodeId(config_.Shared.Node.Id);
    if (localTopology_) {
      // Only what serves counts as local: the paths of a local instance the
      // checks found down go to a healthy remote one until it recovers.
      auto local = localTopology_->GetLocalRoutingView();
      builder.WithLocalServiceIds(std::move(local.ServingIds))
          .WithLocalServicePaths(std::move(local.ServingPaths))
          .WithDownLocalServiceIds(std::move(local.DownIds));
    }
    auto services = builder.Build(ctx, records);
    auto changed = routes_->SetExternalRoutesIfChanged(ctx, services);
    if (!changed) {
      logf(ctx, Level::kError, "Failed updating external topology routing rules: %+v", changed.error());
      return;
    }
    // A verifier that has already ended (the context is done) cannot hold
    // the job up: Send gives up then.
    if (*changed) topologyUpdate_->Send(ctx, std::move(services));
  }

  static void verifyOnUpdate(const zv::Context& parent, const std::shared_ptr<client::httpclient::Holder>& http,
                             std::chrono::nanoseconds deadline, const std::shared_ptr<Rendezvous>& queue) {
    auto [ctx, cancel] = zv::WithCancel(parent);
    logf(ctx, Level::kDebug, "Starting external node verification task");
    while (auto services = queue->Receive(ctx)) {
      auto trace_ctx = utils::tracing::StartTraceContext(ctx, "Topology Update Verifier");
      logf(trace_ctx, Level::kDebug, "Topology update detected, running external node connectivity verification");
      for (auto& node : uniqueExternalNodes(*services)) {
        zv::Go(trace_ctx, [trace_ctx, http, node = std::move(node), deadline] {
          verifyExternalRouterPing(trace_ctx, http, node, deadline);
        });
      }
    }
    logf(ctx, Level::kDebug, "External node verification task finished");
    cancel();
  }

  void onStop(const zv::Context& ctx) {
    topologyUpdate_->Close();
    logf(ctx, Level::kDebug, "External topology refresh stopped");
  }

  const utils::configmodel::Config config_;
  routes::HandlerPtr routes_;
  std::shared_ptr<client::access::Client> accessClient_;
  localtopology::HandlerPtr localTopology_;
  std::shared_ptr<const client::access::Topology> cachedGlobalTopology_;
  std::shared_ptr<Rendezvous> topologyUpdate_;
};

}  // namespace

std::vector<externalNode> uniqueExternalNodes(const model::ExternalServices& services) {
  std::map<std::string, std::string> by_url;
  for (const auto& service : services) {
    for (const auto& node : service->Nodes()) {
      auto url = zv::format::Sprintf("%s://%s", node->Secure ? "https" : "http",
                                     platform::http::JoinHostPort(node->Ip, node->Port));
      by_url.try_emplace(std::move(url), node->NodeId);
    }
  }
  std::vector<externalNode> out;
  out.reserve(by_url.size());
  for (auto& [url, id] : by_url) out.push_back({url, id});
  return out;
}

HandlerPtr NewHandler(const utils::configmodel::Config& config, routes::HandlerPtr routes,
                      std::shared_ptr<client::access::Client> access_client,
                      localtopology::HandlerPtr local_topology) {
  return std::make_shared<handler>(config, std::move(routes), std::move(access_client), std::move(local_topology));
}

}  // namespace zv::router::service::topology::externaltopology
