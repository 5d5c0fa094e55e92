// The external topology: every refresh interval it reads the platform
// topology from the access service, keeps it for the REST API, builds the
// model of the remote services and has the external routes file rewritten
// when the rendered routes change; after each change a verifier pings the
// router of every remote node once. A failed read keeps the last routes.
//
// One per process; CachedGlobalTopology may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"
#include "router/client/access/access.h"
#include "router/client/httpclient/httpclient.h"
#include "router/utils/configmodel/config.h"
#include "router/dao/model/externalservices.h"
#include "router/service/registry/registry.h"
#include "router/service/routes/handler.h"
#include "router/service/topology/localtopology/localtopology.h"

namespace zv::router::service::topology::externaltopology {

class Handler : public registry::ExternalTopology {
 public:
  // The last topology read successfully, as the access service answered it;
  // empty before the first successful read.
  virtual std::shared_ptr<const client::access::Topology> CachedGlobalTopology() const = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

HandlerPtr NewHandler(const utils::configmodel::Config& config, routes::HandlerPtr routes,
                      std::shared_ptr<client::access::Client> access_client,
                      localtopology::HandlerPtr local_topology);

// One remote router to verify.
struct externalNode {
  std::string baseUrl;  // "https://ip:port" or "http://ip:port"
  std::string nodeId;
  std::string pingUrl() const { return baseUrl + "/router/api/v1/system/ping"; }
};

// One node per distinct base URL; the first node met names it.
std::vector<externalNode> uniqueExternalNodes(const dao::model::ExternalServices& services);

}  // namespace zv::router::service::topology::externaltopology
