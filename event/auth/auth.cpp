#include "event/auth/auth.h"

#include "accessclient/parsing/scope.h"
#include "accessclient/utils/serviceid/serviceid.h"
#include "commons/crypto/primitives/cipher.h"
#include "event/utils/resterror/resterror.h"
#include "platform/format/format.h"
#include "platform/grpcutil/metadata.h"
#include "platform/strings/strings.h"

namespace zv::event::auth {
namespace {

namespace models = accessclient::models;

Error Refused(Refusal reason) {
  auto d = std::make_shared<RefusalDetail>();
  d->reason = reason;
  switch (reason) {
    case Refusal::kBearerRequired:
      return Error("bearer authentication is required").WithDetail(d);
    case Refusal::kBadToken:
      return Error("bad token").WithDetail(d);
    case Refusal::kUnavailable:
      return Error("token verification unavailable", ErrorKind::kUnavailable).WithDetail(d);
  }
  return Error("bad token").WithDetail(d);
}

Refusal ReasonOf(const Error& err) {
  const auto* d = err.As<RefusalDetail>();
  return d == nullptr ? Refusal::kBadToken : d->reason;
}

class facade final : public AccessAuthFacade {
 public:
  explicit facade(appcontext::ContextPtr ctx) : ctx_(std::move(ctx)) {}

  Result<bool> IsAdmin(const zv::Context& ctx, const std::string& user, bool apply,
                       const std::vector<std::string>& groups) override {
    auto client = Client();
    if (!client) return Fail(client.error());
    auto acl = (*client)->GetPermissionService()->GetAcl();
    if (!acl) return Fail(Error("access control list not available"));
    return acl->IsAdmin(ctx, user, apply, groups);
  }

  Result<models::VerifyResult> VerifyToken(const zv::Context& ctx, std::string_view token) override {
    auto client = Client();
    if (!client) return Fail(client.error());
    return (*client)->GetTokenService()->VerifyToken(ctx, token, ctx_->NodeInfo()->GetServiceId());
  }

 private:
  Result<std::shared_ptr<accessclient::service::AccessClient>> Client() const {
    auto client = ctx_->AccessClient();
    if (!client) return Fail(Error("access client is not available"));
    return client;
  }
  appcontext::ContextPtr ctx_;
};

// The subject of a "sub" claim: the user after "/users/", a service id, or
// the claim as it stands.
std::string ParseSubject(const zv::Context& ctx, commons::log::Logger& logger, const std::string& sub,
                         bool& is_service) {
  is_service = false;
  const auto at = sub.find("/users/");
  if (at != std::string::npos && sub.find("/users/", at + 1) == std::string::npos) {
    return sub.substr(at + 7);
  }
  auto id = accessclient::utils::serviceid::Parse(sub);
  if (id) {
    is_service = true;
    return id->GetFormatName();
  }
  logger.Debugfc(ctx, "Parse token subject(%s) is not service Id: %+v ", sub, id.error());
  return sub;
}

const std::string* StringValue(const zv::Context& ctx) { return ctx.Value(kSubjectKey); }

}  // namespace

std::shared_ptr<AccessAuthFacade> NewAccessFacade(appcontext::ContextPtr ctx) {
  return std::make_shared<facade>(std::move(ctx));
}

bool GetTokenFromBearer(std::string_view header, std::string& token) {
  if (header.size() < 7 || !platform::strings::EqualFoldAscii(header.substr(0, 7), "bearer ")) return false;
  token = std::string(platform::strings::TrimSpace(header.substr(7)));
  return true;
}

AuthenticationService::AuthenticationService(std::shared_ptr<AccessAuthFacade> facade,
                                             std::chrono::nanoseconds timeout,
                                             std::shared_ptr<commons::log::Logger> logger, Options options)
    : facade_(std::move(facade)),
      timeout_(timeout),
      logger_(std::move(logger)),
      options_(std::move(options)),
      cache_(platform::cache::Options{timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::minutes(1),
                                      timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::minutes(1),
                                      options_.max_cached_tokens, options_.cache_clock}) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

Result<AuthenticationService::VerifiedToken> AuthenticationService::ValidateToken(const zv::Context& ctx,
                                                                                  const std::string& token) {
  const std::string key = commons::crypto::primitives::Sha256(token);
  try {
    // A hit was verified by the access service within its lifetime: its
    // signature is not checked again on every call.
    if (auto cached = cache_.Get(key)) {
      if (!*cached) {
        logger_->Debugfc(ctx, "Token marked invalid in cache - bad token");
        return Fail(Refused(Refusal::kBadToken));
      }
      return **cached;
    }
    auto verified = facade_->VerifyToken(ctx, token);
    if (!verified) {
      // Could not be carried out: says nothing of the token, so nothing is kept.
      logger_->Debugfc(ctx, "Verify token failed : %+v - token verification unavailable", verified.error());
      return Fail(Refused(Refusal::kUnavailable));
    }
    if (verified->VerificationError || !verified->Token) {
      logger_->Debugfc(ctx, "Bad token: %+v",
                       verified->VerificationError.value_or(Error("verification gave no token")));
      if (timeout_ > std::chrono::nanoseconds::zero()) cache_.SetFor(key, std::nullopt, timeout_);
      return Fail(Refused(Refusal::kBadToken));
    }
    const std::int64_t exp = verified->Token->GetExpiry();
    auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(timeout_);
    if (exp > 0) {
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
      lifetime = std::min(lifetime, std::chrono::seconds(exp - now));
    }
    logger_->Debugfc(ctx, "accessToken.GetExpiry(): %v, err: %v", exp, "");
    logger_->Debugfc(ctx, "token remaining lifetime: %vs, cache lifetime: %vs (%v)", exp > 0 ? exp : 0,
                     static_cast<std::int64_t>(lifetime.count()), zv::format::Duration(lifetime));
    VerifiedToken facts{verified->Token->GetSubject(), verified->Token->GetScope()};
    if (lifetime >= std::chrono::seconds(1)) cache_.SetFor(key, facts, lifetime);
    return facts;
  } catch (const std::exception& e) {
    logger_->Debugfc(ctx, "Access client error : %+v - bad token", e.what());
    return Fail(Refused(Refusal::kBadToken));
  }
}

bool AuthenticationService::IsAdminOf(const zv::Context& ctx, const std::string& subject, bool user,
                                      const std::vector<std::string>& groups) {
  auto admin = [&]() -> Result<bool> {
    try {
      return facade_->IsAdmin(ctx, subject, user, groups);
    } catch (const std::exception& e) {
      return Fail(Error(e.what()));
    }
  }();
  if (!admin) {
    logger_->Debugfc(ctx, "Verifying that user (%s) is admin failed: %+v", subject, admin.error());
    return false;
  }
  return *admin;
}

Result<Identity> AuthenticationService::Authenticate(const zv::Context& ctx, std::string_view header_value) {
  if (header_value.empty()) {
    logger_->Debugfc(ctx, "Empty authentication header - unauthorized");
    return Fail(Refused(Refusal::kBearerRequired));
  }
  std::string token;
  if (!GetTokenFromBearer(header_value, token)) {
    logger_->Debugfc(ctx, "Authorization header must be bearer - unauthorized");
    return Fail(Refused(Refusal::kBearerRequired));
  }
  auto parsed = ValidateToken(ctx, token);
  if (!parsed) return Fail(parsed.error());
  Identity id;
  id.subject = ParseSubject(ctx, *logger_, parsed->subject, id.is_service);
  const std::string& scope_text = parsed->scope;
  auto [scope, scope_err] = accessclient::parsing::ParseScope(scope_text);
  if (scope_err) {
    logger_->Debugfc(ctx, "Parse token scope(%v) failed: %+v - bad token", scope_text, *scope_err);
    return Fail(Refused(Refusal::kBadToken));
  }
  id.groups = scope.Groups;
  id.is_admin = scope.Admin;
  if (!id.is_admin && scope.User) id.is_admin = IsAdminOf(ctx, id.subject, true, {});
  if (!id.is_admin && !scope.Groups.empty()) id.is_admin = IsAdminOf(ctx, id.subject, scope.User, scope.Groups);
  return id;
}

void AuthenticationService::AssertAndStore(platform::http::ResponseWriter& w, platform::http::Request& r,
                                           const platform::http::Next& next) {
  const auto values = r.Headers().Values("Authorization");
  Result<Identity> id = values.size() > 1 ? Result<Identity>(Fail(Refused(Refusal::kBearerRequired)))
                                          : Authenticate(r.Context(), values.empty() ? "" : values.front());
  const Identity who = id ? *id : Identity{};
  r.SetContext(r.Context().WithValue(kSubjectKey, who.subject).WithValue(kIsAdminKey, who.is_admin));
  if (!id) {
    logger_->Debugfc(r.Context(), "Bad authorization (%v)", id.error());
    if (ReasonOf(id.error()) == Refusal::kUnavailable) {
      utils::resterror::WriteError(w, 503, std::string(kUnavailableMessage));
    } else {
      utils::resterror::WriteError(w, 401, std::string(kRefusal));
    }
    return;
  }
  next(w, r);
}

platform::http::Middleware AuthenticationService::AuthRequired() {
  auto self = shared_from_this();
  return [self](platform::http::ResponseWriter& w, platform::http::Request& r, const platform::http::Next& next) {
    self->logger_->Tracefc(r.Context(), "AuthRequired - verifying");
    self->AssertAndStore(w, r, next);
  };
}

platform::http::Middleware AuthenticationService::AuthOptional() {
  auto self = shared_from_this();
  return [self](platform::http::ResponseWriter& w, platform::http::Request& r, const platform::http::Next& next) {
    self->logger_->Tracefc(r.Context(), "AuthOptional - verifying");
    const std::string header = r.Headers().Get("Authorization");
    if (header.size() >= 6 && platform::strings::EqualFoldAscii(std::string_view(header).substr(0, 6), "basic ")) {
      self->logger_->Debugfc(r.Context(), "AuthOptional - basic credentials not supported");
      utils::resterror::WriteError(w, 401, std::string(kRefusal));
      return;
    }
    if (!r.Headers().Values("Authorization").empty()) {
      self->logger_->Debugfc(r.Context(), "AuthOptional - found auth header - verifying");
      self->AssertAndStore(w, r, next);
      return;
    }
    self->logger_->Tracefc(r.Context(), "AuthOptional - no auth provided - ok");
    next(w, r);
  };
}

platform::http::Middleware AuthenticationService::AdminRequired() {
  auto self = shared_from_this();
  return [self](platform::http::ResponseWriter& w, platform::http::Request& r, const platform::http::Next& next) {
    self->logger_->Tracefc(r.Context(), "AdminRequired - verifying");
    const bool* admin = r.Context().Value(kIsAdminKey);
    if (admin != nullptr && *admin) {
      next(w, r);
      return;
    }
    const std::string* subject = StringValue(r.Context());
    self->logger_->Debugfc(r.Context(), "AdminRequired - (%v) not admin - unauthorized",
                           subject == nullptr ? std::string() : *subject);
    utils::resterror::WriteError(w, 403, std::string(kRefusal));
  };
}

platform::grpcutil::CallWrapper AuthenticationService::NewAuthenticationWrapper() {
  auto self = shared_from_this();
  return [self](const zv::Context& ctx, const platform::grpcutil::CallInfo& call,
                const platform::grpcutil::CallHandler& next) -> grpc::Status {
    auto& log = *self->logger_;
    const bool unary = !call.client_streaming && !call.server_streaming;
    log.Tracefc(ctx, unary ? "AuthInterceptor - verifying" : "AuthStreamInterceptor - verifying");
    // No valid credentials is UNAUTHENTICATED, the answer clients renew a
    // token on; valid ones without the right stay PERMISSION_DENIED.
    const grpc::Status unauthenticated(grpc::StatusCode::UNAUTHENTICATED, std::string(kRefusal));
    const grpc::Status denied(grpc::StatusCode::PERMISSION_DENIED, std::string(kRefusal));
    const auto* md = platform::grpcutil::IncomingMetadata(ctx);
    if (md == nullptr) {
      log.Debugfc(ctx, "Unable to get incoming metadata");
      return unauthenticated;
    }
    const auto count = md->count("authorization");
    if (count != 1) {
      log.Debugfc(ctx, "Invalid Authorization metadata (len=%v)", static_cast<std::int64_t>(count));
      return unauthenticated;
    }
    auto id = self->Authenticate(ctx, md->find("authorization")->second);
    if (!id) {
      log.Debugfc(ctx, "Bad authorization (%v)", id.error());
      if (ReasonOf(id.error()) == Refusal::kUnavailable) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kUnavailableMessage));
      }
      return unauthenticated;
    }
    if (!id->is_admin && !id->is_service) {
      log.Debugfc(ctx, "AuthInterceptor - (%v) is neither a service nor an administrator - unauthorized", id->subject);
      return denied;
    }
    std::string groups;
    for (const auto& g : id->groups) groups += (groups.empty() ? "" : " ") + g;
    log.Tracefc(ctx, "AuthInterceptor - logged in. subject = %v, isAdmin = %v, groups = [%v]", id->subject,
                id->is_admin, groups);
    return next(ctx.WithValue(kSubjectKey, id->subject).WithValue(kIsAdminKey, id->is_admin));
  };
}

std::shared_ptr<AuthenticationService> NewAuthenticationService(appcontext::ContextPtr ctx) {
  const auto timeout = ctx->Config()->Get().Event.TokenCache.Timeout;
  auto logger = ctx->LoggerFactory()->GetLogger("authorization");
  return std::make_shared<AuthenticationService>(NewAccessFacade(ctx), timeout, std::move(logger));
}

}  // namespace zv::event::auth
