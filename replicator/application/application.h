// The replicator program: its identity (the repository server's instance
// id), the join through the local router, the registration with the
// repository server, the route table and the start-up and shutdown order.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "accessclient/service/access_client.h"
#include "api/router/registry/registry.h"
#include "p2p/common/auth/access_wrapper.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/http/server/handler.h"
#include "platform/http/server/server.h"
#include "replicator/config/config.h"
#include "replicator/server/server.h"
#include "replicator/services/http_client.h"
#include "replicator/utils/utils.h"

namespace zv::replicator::application {

inline constexpr std::string_view kVersion = "2.8.8";
inline constexpr std::string_view kTrackerPrefix = "/api/v3/p2p/";
// One attempt of a call to the repository server.
inline constexpr std::chrono::seconds kCallTimeout{60};

// The wait after failed attempt `attempt` (counted from 0): min(2n, 60) s.
std::chrono::seconds RetryDelay(int attempt);

// "<base>/<path>" for an http(s) base URL with a host; an error otherwise.
zv::Result<std::string> JoinBaseUrl(std::string_view base, std::string_view path);

// Asks the repository server for its service id until an answer is accepted
// and returns "zvrp@<instance>". Ends early (with an error) only when `stop`
// ends.
zv::Result<std::string> FetchServiceId(const services::HttpClient& client, config::DtxConfig& dtx,
                                       const utils::Sleeper& sleep, const zv::Context& stop);

// The registration answer's "defaultProxy".
struct Proxy {
  std::string host;
  long long port = 0;
  std::string username;
  std::string password;
};
// The proxy URL for the external client; "" for direct connections.
std::string ProxyUrl(const Proxy& proxy);
zv::Result<Proxy> ParseRegistrationResponse(std::string_view body);
std::string RegistrationBody(const config::ReplicatorInternalConfig& cfg, std::string_view version);

// Registers with the repository server until a 200 answer, then creates the
// external client with the proxy the answer names. A 401 reloads the
// connection file and retries like any other refusal. Returns false when
// `stop` ended first.
bool RegisterReplicator(const config::AppConfig& cfg, const services::HttpClient& client, std::string_view version,
                        const utils::Sleeper& sleep, const zv::Context& stop);

// The routes the local router forwards to this replicator.
api::router::registry::RegisterServiceRequest NewRouterRegistration(const config::ReplicatorInternalConfig& cfg,
                                                                    const std::string& node_id);

// The access client of the router join (none without a router).
class ClientWrapper {
 public:
  // Joins through the router when one is configured; waits for the join key
  // every 2 s until `stop` ends. A failed join is fatal.
  void InitAccessClientWithRouter(const config::AppConfig& cfg, const utils::Sleeper& sleep, const zv::Context& stop);
  zv::Status UnregisterFromRouter(const config::AppConfig& cfg) const;
  std::shared_ptr<accessclient::service::AccessClient> AccessClient() const { return client_; }

 private:
  std::shared_ptr<accessclient::service::AccessClient> client_;
};

// Checks that a token is an administrator's token valid for this replicator.
class TokenService {
 public:
  virtual ~TokenService() = default;
  virtual zv::Status AssertToken(const zv::Context& ctx, const std::string& token) const = 0;
};
// `tokens` may be null (no router): every token is then refused. A service
// id that does not parse is fatal.
std::shared_ptr<TokenService> GetTokenService(const config::ReplicatorInternalConfig& cfg,
                                              std::shared_ptr<p2p::common::accesswrapper::TokenServiceWrapper> tokens);

// The tracker's REST handler, set once before serving.
class TrackerHandlerWrapper {
 public:
  void SetHandler(zv::platform::http::Handler handler);
  void HandleRequest(zv::platform::http::ResponseWriter& w, zv::platform::http::Request& r) const;

 private:
  mutable std::mutex mu_;
  zv::platform::http::Handler handler_;  // guarded by mu_
};

struct RouteDeps {
  std::shared_ptr<const server::Server> server;
  std::shared_ptr<const config::ReplicatorInternalConfig> config;
  std::shared_ptr<const TrackerHandlerWrapper> tracker;
  std::shared_ptr<const TokenService> tokens;
  // Wraps each transfer route (the transfer authentication filter).
  std::function<zv::platform::http::Handler(zv::platform::http::Handler)> transfer_filter;
  zv::Context ctx = zv::Context::Background();
};
// Exact paths for any method, the tracker prefix below them, 404 otherwise.
zv::platform::http::Handler NewReplicatorHttpHandler(RouteDeps deps);
// What the server asks of a request before it reads the body: a transfer
// route's authentication (refused without a body read) and the route's
// body limit; other routes take small bodies.
zv::platform::http::BodyGate NewReplicatorBodyGate(RouteDeps deps);

// The program: runs until SIGINT or SIGTERM (a clean stop that unregisters
// from the router) or until serving fails.
int Main();

}  // namespace zv::replicator::application
