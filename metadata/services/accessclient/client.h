// The metadata service's narrow view of the access client library: the join
// through the local router with the registration of the service's route,
// and afterwards exactly what the service uses of the joined client (token
// verification and parsing, the access control list, unregistering from
// the router, the service admin token of the join).
//
// A Client is read-only after construction and safe to share between
// request tasks; the sub-clients are the library's own, safe for concurrent
// use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accessclient/models/access_token.h"
#include "accessclient/models/service_id.h"
#include "accessclient/permissions_cache/acl.h"
#include "accessclient/router/router.h"
#include "accessclient/service/access_client.h"
#include "accessclient/utils/logger/logger.h"
#include "commons/log/logger.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::services::accessclient {

namespace ac = ::zv::accessclient;
namespace registry = ::zv::api::router::registry;

// Token verification for a service, and parsing against the root key.
class TokenClient {
 public:
  virtual ~TokenClient() = default;
  // The token with its claims, and the reader's error (a token comes back
  // with an error when its signature does not verify).
  virtual std::pair<std::optional<ac::models::JwtAccessToken>, std::optional<Error>> ParseToken(
      const zv::Context& ctx, std::string_view token) = 0;
  // Fails only when the verification could not be attempted; every finding
  // about the token is the result's VerificationError.
  virtual Result<ac::models::VerifyResult> VerifyToken(const zv::Context& ctx, std::string_view token,
                                                       const ac::models::ServiceId& audience) = 0;
};

class PermissionsClient {
 public:
  virtual ~PermissionsClient() = default;
  // The access control list; null when the library has none.
  virtual std::shared_ptr<ac::permissions_cache::Acl> GetAcl() = 0;
};

class RouterClient {
 public:
  virtual ~RouterClient() = default;
  virtual Status UnregisterService(const zv::Context& ctx, const registry::UnregisterServiceRequest& req) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // The service admin token of the first join; a later rejoin inside the
  // library does not change it.
  virtual std::string AdminToken() const = 0;
  // Closes the underlying access client.
  virtual Status Close() = 0;
  virtual std::shared_ptr<PermissionsClient> Permissions() const = 0;
  virtual std::shared_ptr<RouterClient> Router() const = 0;
  virtual std::shared_ptr<TokenClient> Token() const = 0;
};

class ClientProvider {
 public:
  virtual ~ClientProvider() = default;
  virtual std::shared_ptr<Client> GetAccessClient(std::shared_ptr<ac::service::AccessClient> client) = 0;
};

std::shared_ptr<ClientProvider> NewDefaultAccessClientProvider();

// The access client library's logger over a metadata logger, each level to
// the same level (the library's panic to the panic level).
std::shared_ptr<ac::utils::logger::Logger> NewLoggerCompatibilitySupportWrapper(
    std::shared_ptr<commons::log::Logger> logger);

// The registration of the metadata service: one HTTP1 endpoint on
// `http_port` routing "/metadata/(.*)" to "/$1", health "/api/v1/system/ping"
// on the same port.
registry::RegisterServiceRequest MetadataRegistration(const std::string& service_id, const std::string& node_id,
                                                      int http_port);

// Joins the platform through the router on localhost:`router_port` and
// registers the service within `join_timeout`. Installs the wrapper over
// `logger` as the library's process-wide logger first. A failed join or
// registration logs "Failed initializing Access client: %s" at panic level
// and ends start-up (throws commons::log::Panic).
std::shared_ptr<Client> NewAccessClientWithRouter(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                                  ClientProvider& provider, const std::string& node_id,
                                                  const std::string& service_id, int http_port, int router_port,
                                                  const std::string& join_key, std::chrono::nanoseconds join_timeout);

}  // namespace zv::metadata::services::accessclient
