// Bearer-token authentication of the event service: the token of an
// "Authorization" header (REST) or "authorization" metadata value (gRPC) is
// verified through the access client, with a bounded cache of verification
// results keyed by the token's SHA-256, and turned into the caller's subject
// and administrator flag. REST routes mount the three guards; gRPC services
// put the call wrapper into their chain.
//
// Every refusal says "Bearer authentication is required". A verification
// that could not be carried out (access service unreachable) is not cached
// and answers 503 (REST) or UNAVAILABLE (gRPC).
//
// The service and its guards are safe to use from any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/models/access_token.h"
#include "commons/log/logger.h"
#include "event/appcontext/appcontext.h"
#include "platform/cache/cache.h"
#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/grpcutil/chain.h"
#include "platform/http/server/handler.h"

namespace zv::event::auth {

// The caller's subject and administrator flag, in the request's context.
inline const zv::ContextKey<std::string> kSubjectKey{"zv.auth.subject"};
inline const zv::ContextKey<bool> kIsAdminKey{"zv.auth.isAdmin"};

inline constexpr std::string_view kRefusal = "Bearer authentication is required";
inline constexpr std::string_view kUnavailableMessage = "Authentication is not available at the moment";

// The only way to the access client.
class AccessAuthFacade {
 public:
  virtual ~AccessAuthFacade() = default;
  virtual Result<bool> IsAdmin(const zv::Context& ctx, const std::string& user, bool user_permissions_apply,
                               const std::vector<std::string>& groups) = 0;
  // Fails only when the verification could not be carried out.
  virtual Result<accessclient::models::VerifyResult> VerifyToken(const zv::Context& ctx, std::string_view token) = 0;
};

// The facade over the application context's access client, verifying for
// the service's own id.
std::shared_ptr<AccessAuthFacade> NewAccessFacade(appcontext::ContextPtr ctx);

struct Identity {
  std::string subject;  // a user name, a service id, or the subject as it stood
  bool is_admin = false;
  bool is_service = false;  // the subject is a service id
  std::vector<std::string> groups;
};

// Why an authentication failed.
enum class Refusal { kBearerRequired, kBadToken, kUnavailable };
struct RefusalDetail final : ErrorDetail {
  Refusal reason = Refusal::kBadToken;
};

// "Bearer " (any letter case, one blank) and the rest trimmed; false for
// another scheme.
bool GetTokenFromBearer(std::string_view header, std::string& token);

struct Options {
  std::function<std::chrono::system_clock::time_point()> now;  // token expiry; empty: system clock
  platform::cache::Clock cache_clock;                          // empty: steady clock
  std::size_t max_cached_tokens = 10'000;
};

class AuthenticationService : public std::enable_shared_from_this<AuthenticationService> {
 public:
  // `timeout` is the lifetime of cached results (event.tokenCache.timeout).
  AuthenticationService(std::shared_ptr<AccessAuthFacade> facade, std::chrono::nanoseconds timeout,
                        std::shared_ptr<commons::log::Logger> logger, Options options = {});

  // The identity of a header value; fails with a RefusalDetail.
  Result<Identity> Authenticate(const zv::Context& ctx, std::string_view header_value);

  // REST guards, mounted ahead of a handler.
  platform::http::Middleware AuthRequired();
  platform::http::Middleware AuthOptional();
  platform::http::Middleware AdminRequired();

  // The gRPC step: exactly one "authorization" value, verified, else
  // UNAUTHENTICATED; a user's token (neither an administrator nor a service)
  // is refused with PERMISSION_DENIED. Admitted calls carry the two context
  // values.
  platform::grpcutil::CallWrapper NewAuthenticationWrapper();

 private:
  // What the service needs of a verified token.
  struct VerifiedToken {
    std::string subject;
    std::string scope;
  };
  Result<VerifiedToken> ValidateToken(const zv::Context& ctx, const std::string& token);
  bool IsAdminOf(const zv::Context& ctx, const std::string& subject, bool user, const std::vector<std::string>& groups);
  void AssertAndStore(platform::http::ResponseWriter& w, platform::http::Request& r, const platform::http::Next& next);

  std::shared_ptr<AccessAuthFacade> facade_;
  std::chrono::nanoseconds timeout_;
  std::shared_ptr<commons::log::Logger> logger_;
  Options options_;
  // By the token's SHA-256: what it says once verified, or nothing for a
  // refused one. The token itself is never kept.
  platform::cache::ExpiringCache<std::string, std::optional<VerifiedToken>> cache_;
};

// The service over the application context: its access client, its
// event.tokenCache.timeout and the logger "authorization".
std::shared_ptr<AuthenticationService> NewAuthenticationService(appcontext::ContextPtr ctx);

}  // namespace zv::event::auth
