// The local topology: the services registered on this node, their route
// files and persisted copies, the heartbeat job that probes them and reports
// them to the access service every cycle, the unhealthy-node route that
// follows the required service types, and the last heartbeat at stop.
//
// One per process; every operation may be called from any thread (gRPC
// registrations, REST health reports, the topology and heartbeat jobs).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "router/utils/home/home.h"
#include "router/utils/nodeinfo/nodeinfo.h"
#include "router/client/access/access.h"
#include "router/client/httpclient/httpclient.h"
#include "router/utils/configmodel/config.h"
#include "router/dao/localservices/dao.h"
#include "router/service/health/health.h"
#include "router/service/registry/registry.h"
#include "router/service/routes/handler.h"
#include "router/service/topology/localtopology/healthcheck.h"

namespace zv::router::service::topology::localtopology {

using ReportCallbackFunc = health::LocalServicesReporter::ReportCallbackFunc;

// The local services as the external routes weigh them at one moment.
struct LocalRoutingView {
  // Service ids and route match texts of the entries that take requests:
  // every stored state but UNHEALTHY (the router's own checks found the
  // instance down) and SHUTTING_DOWN.
  std::vector<std::string> ServingIds;
  std::vector<std::string> ServingPaths;
  // Service ids none of whose local entries takes requests: while one is
  // listed, a healthy instance on another node serves its paths.
  std::vector<std::string> DownIds;
};

class Handler : public registry::LocalTopology, public health::LocalServicesReporter {
 public:
  // The done signal, closed once the heartbeat job's stop step has ended.
  virtual const zv::Context& Done() const = 0;
  // Service ids of every entry of the map, any state (an id listed twice
  // when registered from two node ids).
  virtual std::vector<std::string> GetLocalServiceIds() = 0;
  // Match texts of every route path of every entry.
  virtual std::vector<std::string> GetLocalServiceMatchPaths() = 0;
  // The entries split by whether they take requests, from one snapshot.
  virtual LocalRoutingView GetLocalRoutingView() = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// Seams for tests; production uses the defaults.
struct HandlerOptions {
  // Replaces the HTTP prober (over the HTTP client holder).
  std::shared_ptr<healthChecker> checker;
  // Replaces the store built over the home and node identity.
  dao::localservices::DaoPtr dao;
  // Wait between attempts of the last heartbeat at stop.
  std::chrono::nanoseconds shutdown_retry_wait = std::chrono::milliseconds(10);
};

// `tls_enabled` is the access client's TlsEnabled(); the node's advertised
// TLS state follows from it and the configuration. `http` serves the probes.
HandlerPtr NewHandler(const utils::configmodel::Config& config, utils::home::AppHomePtr home,
                      utils::nodeinfo::HolderPtr node_info, routes::HandlerPtr routes,
                      std::shared_ptr<client::access::Client> access_client, bool tls_enabled,
                      std::shared_ptr<client::httpclient::Holder> http, HandlerOptions options = {});

// Missing required service types of `services` (legacy "zv-access" and
// "zv-depotrix" count as "zvau" and "zvdp"), in configuration order; each
// local service satisfies one listed entry.
std::vector<std::string> missingRequiredServiceTypes(const dao::model::LocalServiceMap& services,
                                                     const utils::configmodel::Config& config);

}  // namespace zv::router::service::topology::localtopology
