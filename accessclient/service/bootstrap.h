// AccessClientBootstrap: how a service joins the platform through its local
// router at start-up. InitClient pings the access service through the router
// until the join time-out, joins once, registers the service's endpoints with
// the router once, and returns the access client made through the router.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessclient/service/access_client.h"
#include "accessclient/utils/logger/logger.h"

namespace zv::accessclient::service {

struct InitClientOpts {
  std::chrono::nanoseconds join_timeout = std::chrono::seconds(180);
  std::shared_ptr<utils::xhttp::HTTPClient> http_client;  // default: builder with a 60 s dial time-out
};
using InitClientOptFunc = std::function<void(InitClientOpts&)>;

InitClientOptFunc WithJoinTimeout(std::chrono::nanoseconds timeout);
InitClientOptFunc WithHttpClient(std::shared_ptr<utils::xhttp::HTTPClient> client);

class AccessClientBootstrap {
 public:
  virtual ~AccessClientBootstrap() = default;
  // Not guarded: a second call repeats the whole sequence.
  virtual Result<std::shared_ptr<AccessClient>> InitClient(const zv::Context& ctx,
                                                           std::vector<InitClientOptFunc> opts = {}) = 0;
};

// Everything through the router on localhost:<router_internal_port>: the
// repository server under "/depotrix", the access service under "/access",
// the registry over gRPC. Nothing is sent yet.
std::shared_ptr<AccessClientBootstrap> NewAccessClientBootstrapWithTrace(
    int router_internal_port, router::registry::RegisterServiceRequest service_info, std::string join_key,
    std::shared_ptr<utils::logger::BootstrapLogger> logger, std::optional<models::TraceIdSupplier> supplier,
    std::optional<models::ServiceVersion> version);

// As above with the three addresses given one by one (tests whose fakes
// listen on separate ports).
std::shared_ptr<AccessClientBootstrap> NewAccessClientBootstrapWithAddresses(
    std::string binmgr_url, std::string access_url, std::string router_grpc_address,
    router::registry::RegisterServiceRequest service_info, std::string join_key,
    std::shared_ptr<utils::logger::BootstrapLogger> logger, std::optional<models::TraceIdSupplier> supplier,
    std::optional<models::ServiceVersion> version);

}  // namespace zv::accessclient::service
