// AuthorizationService: the four request middlewares that guard the routes
// of the metadata service. AuthRequired and AuthOptional verify the bearer
// token of the "Authorization" header through the access client for the
// service's own id, keep the outcome in a bounded verification cache, and
// put the caller's six values on the request (request_values.h);
// AdminRequired and ServiceAdminRequired then check those values. Every
// refusal answers at once with {"reason": "..."}.
//
// The verification cache holds the verified claims (keyed by the token's
// SHA-256) for the smaller of the token's remaining lifetime and the
// configured timeout, a refusal for the timeout; the expiry of a cached
// token is checked again on every hit. A verification that could not be
// attempted (access service unreachable) is never cached and answers 503.
//
// The service and its middlewares are safe to use from any number of
// request tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "accessclient/models/access_token.h"
#include "commons/log/logger.h"
#include "metadata/common/context/container/container.h"
#include "metadata/services/accessclient/client.h"
#include "metadata/util/serviceid/serviceid.h"
#include "platform/cache/cache.h"
#include "platform/http/server/handler.h"

namespace zv::metadata::services::auth {

using ::zv::metadata::common::context::container::AppContainer;

struct AuthOptions {
  // The time that "exp" claims are compared with; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The cache's clock; empty: the steady clock.
  platform::cache::Clock cache_clock;
  // At most this many tokens are remembered.
  std::size_t max_cached_tokens = 10'000;
};

class AuthorizationService : public std::enable_shared_from_this<AuthorizationService> {
 public:
  // `timeout` is metadata.tokenCache.timeout; zero or less takes one minute.
  AuthorizationService(std::shared_ptr<accessclient::Client> access_client, util::serviceid::ServiceId own_id,
                       std::chrono::nanoseconds timeout, std::shared_ptr<commons::log::Logger> logger,
                       AuthOptions options = {});

  // After AuthRequired or AuthOptional: lets administrators through.
  platform::http::Middleware AdminRequired();
  // Verifies a token when the request carries one; lets a request without
  // one through with no caller values. Basic credentials are refused.
  platform::http::Middleware AuthOptional();
  // Verifies the bearer token; a request without one is refused.
  platform::http::Middleware AuthRequired();
  // After AuthRequired or AuthOptional: lets administrating services through.
  platform::http::Middleware ServiceAdminRequired();

 private:
  struct Verified {
    bool valid = false;
    accessclient::ac::models::AccessClaims claims;
    std::int64_t exp = 0;  // seconds since the epoch; 0: no expiry
  };
  struct Refusal {
    int status = 401;
    std::string reason;
  };

  void assertAuthorizationAndPutDataOnContext(platform::http::ResponseWriter& w, platform::http::Request& r,
                                              const platform::http::Next& next);
  // The verified claims (shared with the cache, never changed), or the
  // refusal to answer.
  using Claims = std::shared_ptr<const accessclient::ac::models::AccessClaims>;
  std::variant<Claims, Refusal> verifyToken(const zv::Context& ctx, const std::string& token);
  std::int64_t NowSeconds() const;

  std::shared_ptr<accessclient::Client> accessClient;
  util::serviceid::ServiceId metadataServiceId;
  std::chrono::nanoseconds verifyCacheExpiration;
  std::shared_ptr<commons::log::Logger> logger;
  AuthOptions options_;
  // Entries are shared, not copied, by the requests that read them.
  platform::cache::ExpiringCache<std::string, std::shared_ptr<const Verified>> verifyCache;
};

// The service over the container's metadata.tokenCache.timeout and the
// logger "AuthorizationService".
std::shared_ptr<AuthorizationService> NewAuthorizationService(const AppContainer& container,
                                                              std::shared_ptr<accessclient::Client> access_client,
                                                              util::serviceid::ServiceId own_id,
                                                              AuthOptions options = {});

// Writes {"reason": reason} with `status`.
void WriteRefusal(platform::http::ResponseWriter& w, int status, const std::string& reason);

}  // namespace zv::metadata::services::auth
