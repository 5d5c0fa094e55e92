// The services holder: the one instance of each routing component that the
// REST API, the support bundle and the proxy engine handler reach through the
// application context. Built once during start-up; safe to share.
#pragma once

#include <memory>
#include <optional>

#include "router/server/appcontext/services.h"
#include "router/utils/home/home.h"
#include "router/utils/nodeinfo/nodeinfo.h"
#include "router/client/access/access.h"
#include "router/client/httpclient/httpclient.h"
#include "router/config/config.h"

namespace zv::router::application::services {

// A health service over its providers only: HEALTHY "OK" when every provider
// is HEALTHY, else the first other answer. It knows no local services; the
// local topology's health service takes its place once wired.
std::shared_ptr<server::appcontext::HealthService> NewProvidersHealthService();

struct Components {
  std::shared_ptr<server::appcontext::HealthService> health;
  std::shared_ptr<server::appcontext::TopologyView> topology;
  // Closed once the local topology has sent its last heartbeat.
  std::optional<zv::Context> local_topology_done;
};

// The services holder as the start-up sees it: the routing core hands it
// its components once they are built, before anything reads them.
class Holder : public server::appcontext::ServicesHolder {
 public:
  // Replaces the components; those left null keep what the holder had.
  // Health providers added to the replaced health service are not carried
  // over, so wire before building what registers providers.
  virtual void Wire(Components components) = 0;
};

// Wires the holder. Components left null get stand-ins: the providers-only
// health service, an empty topology and an already closed done signal.
std::shared_ptr<Holder> NewHolder(const std::shared_ptr<config::Holder>& config, const utils::home::AppHomePtr& home,
                                  Components components = {});

}  // namespace zv::router::application::services
