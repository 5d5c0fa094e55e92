// The event service's client of the repository server: the platform's
// outbound proxies, its base URL and event domains, and the validation of
// subscriptions. Every call goes through the local router's internal entry
// point ("http://localhost:<port>/depotrix"), carries a client-credentials
// token made for the repository server's audience and the service's headers
// (event/httpclient), and is bounded by the configured request time-out.
//
// A DepotrixClient is safe to share between threads; the token it holds is
// replaced atomically and never logged.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessclient/service/token_service.h"
#include "commons/log/logger.h"
#include "event/utils/nodeinfo/nodeinfo.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::event::httpclient::depotrix {

struct Proxy {
  std::string Key;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;  // in clear as the server hands it over; never logged
  bool PlatformDefault = false;
  std::vector<std::string> Services;
};

struct ProxyList {
  std::vector<Proxy> Proxies;
};

struct EventType {
  std::string Id;
  std::string Name;
  std::string Description;
  std::string PayloadSample;
};

struct Domain {
  std::string Id;
  std::string Name;
  std::string Service;
  std::vector<EventType> EventTypes;
};

struct EventFilter {
  std::string Domain;
  std::optional<std::vector<std::string>> EventTypes;  // null when absent
  nlohmann::json Criteria;                              // null when absent
};

// The validation request.
struct Subscription {
  std::string Key;
  EventFilter Filter;
};

// The repository server's reasons for refusing a subscription.
struct ValidationError {
  std::vector<std::string> Errors;
};

struct ValidationResult {
  bool Valid = false;
  std::optional<ValidationError> Refusal;  // set on a refusal (400)
};

// JSON of the records as the repository server reads and writes them.
std::string MarshalSubscription(const Subscription& s);
Result<ProxyList> UnmarshalProxyList(const std::string& body);
Result<std::vector<Domain>> UnmarshalDomains(const std::string& body);

class DepotrixClient {
 public:
  virtual ~DepotrixClient() = default;
  // The "base_url" member of the server's answer; "" when it is missing.
  virtual Result<std::string> GetBaseUrl(const zv::Context& ctx) = 0;
  virtual Result<std::vector<Domain>> GetDomains(const zv::Context& ctx) = 0;
  virtual Result<ProxyList> GetProxies(const zv::Context& ctx) = 0;
  // Valid on 200; not valid with the server's reasons on 400; an error
  // (HttpStatusError for any other status) otherwise.
  virtual Result<ValidationResult> ValidateSubscription(const zv::Context& ctx, const Subscription& subscription) = 0;
};

// The token service the client needs of the access client (a seam for tests).
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<accessclient::models::TokenResponse> CreateToken(const zv::Context& ctx,
                                                                  const accessclient::models::TokenRequest& req) = 0;
  virtual Result<accessclient::models::VerifyResult> VerifyToken(const zv::Context& ctx, std::string_view token,
                                                                 const accessclient::models::ServiceId& verifier) = 0;
};

// The access client's token service as a TokenSource.
std::shared_ptr<TokenSource> AccessTokenSource(std::shared_ptr<accessclient::service::AccessTokenService> tokens);

struct ClientConfig {
  int RouterPort = 8046;
  // Of each request, connection to answer; zero or less means the default.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
};

// A client with no token yet; the first request obtains one. `node_info`
// gives the service id the token is made for and the identity headers.
std::shared_ptr<DepotrixClient> NewDepotrixClient(std::shared_ptr<TokenSource> tokens,
                                                  utils::nodeinfo::HolderPtr node_info, ClientConfig config,
                                                  std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::event::httpclient::depotrix
