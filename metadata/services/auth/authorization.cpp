#include "metadata/services/auth/authorization.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <utility>
#include <variant>

#include "accessclient/parsing/scope.h"
#include "commons/crypto/primitives/cipher.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/services/auth/request_values.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"

namespace zv::metadata::services::auth {
namespace {

namespace models = accessclient::ac::models;
namespace http = platform::http;

constexpr const char* kBearerRequired = "Bearer authentication is required";

std::chrono::nanoseconds EffectiveTimeout(std::chrono::nanoseconds t) {
  return t > std::chrono::nanoseconds::zero() ? t : std::chrono::minutes(1);
}

// Whether the header holds HTTP Basic credentials: "Basic" in any letter
// case, a blank, and the Base64 of a user name, ":" and a password.
bool HasBasicCredentials(std::string_view header) {
  if (header.size() < 6 || !platform::strings::EqualFoldAscii(header.substr(0, 6), "basic ")) return false;
  auto decoded = platform::encoding::Base64Decode(header.substr(6), platform::encoding::Base64Scheme{});
  return decoded && decoded->find(':') != std::string::npos;
}

// A claim as text: absent is empty; present but not text is a fault of the
// token that the server's recovery answers.
std::string TextClaim(const models::AccessClaims& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string("claim \"") + name + "\" is not text");
  return it->get<std::string>();
}

// How many times `needle` occurs in `text`, without overlaps.
std::size_t Occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

void WriteRefusal(http::ResponseWriter& w, int status, const std::string& reason) {
  w.Headers().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(platform::encoding::DumpJson(nlohmann::json{{"reason", reason}}));  // a gone client needs no answer
}

AuthorizationService::AuthorizationService(std::shared_ptr<accessclient::Client> access_client,
                                           util::serviceid::ServiceId own_id, std::chrono::nanoseconds timeout,
                                           std::shared_ptr<commons::log::Logger> log, AuthOptions options)
    : accessClient(std::move(access_client)),
      metadataServiceId(std::move(own_id)),
      verifyCacheExpiration(EffectiveTimeout(timeout)),
      logger(std::move(log)),
      options_(std::move(options)),
      verifyCache(platform::cache::Options{verifyCacheExpiration, verifyCacheExpiration,
                                           options_.max_cached_tokens, options_.cache_clock}) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

std::int64_t AuthorizationService::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
}

std::variant<AuthorizationService::Claims, AuthorizationService::Refusal> AuthorizationService::verifyToken(
    const zv::Context& ctx, const std::string& token) {
  // The cache never holds a token itself.
  const std::string key = commons::crypto::primitives::Sha256(token);
  try {
    if (auto cached = verifyCache.Get(key)) {
      logger->Debugfc(ctx, "Cached verify token result");
      const std::shared_ptr<const Verified>& entry = *cached;
      if (!entry->valid) {
        logger->Debugfc(ctx, "Cached - invalid token");
        return Refusal{401, "cached - invalid token"};
      }
      if (entry->exp == 0 || NowSeconds() < entry->exp) {
        logger->Debugfc(ctx, "Cached - token valid");
        return Claims(entry, &entry->claims);
      }
      // Expired while cached: the access service decides again.
      verifyCache.Delete(key);
    }
    const models::ServiceId audience{metadataServiceId.ServiceTypeString(), metadataServiceId.UniqueServiceId()};
    auto result = accessClient->Token()->VerifyToken(ctx, token, audience);
    if (!result) {
      // Says nothing about the token: nothing is cached, the caller may retry.
      logger->Debugfc(ctx, "Failed to verify token: %+v", result.error());
      return Refusal{503, "Failed to verify token (see logs)"};
    }
    if (result->VerificationError || !result->Token) {
      logger->Debugfc(ctx, "Bad token provided: %+v",
                      result->VerificationError.value_or(Error("verification gave no token")));
      verifyCache.Set(key, std::make_shared<const Verified>(Verified{false, {}, 0}));
      return Refusal{401, "bad token"};
    }
    const std::int64_t exp = models::NumberClaim(result->Token->ClaimsSet, "exp");
    const std::int64_t timeout_s = std::chrono::duration_cast<std::chrono::seconds>(verifyCacheExpiration).count();
    const std::int64_t remaining = exp > 0 ? exp - NowSeconds() : timeout_s;
    const std::int64_t lifetime = std::min(remaining, timeout_s);
    logger->Debugfc(ctx, "accessToken.GetExpiry(): %v, err: %v", exp, "<nil>");
    logger->Debugfc(ctx, "token remaining lifetime: %vs, cache lifetime: %vs (%v)", remaining, lifetime,
                    zv::format::Duration(std::chrono::seconds(std::max<std::int64_t>(lifetime, 0))));
    auto entry = std::make_shared<const Verified>(Verified{true, std::move(result->Token->ClaimsSet), exp});
    // A token with no lifetime left is not remembered.
    if (lifetime > 0) verifyCache.SetFor(key, entry, std::chrono::seconds(lifetime));
    logger->Debugfc(ctx, "Token verified");
    return Claims(entry, &entry->claims);
  } catch (const std::exception& e) {
    return Refusal{401, zv::format::Sprintf("bad token provided - %v", std::string(e.what()))};
  }
}

void AuthorizationService::assertAuthorizationAndPutDataOnContext(http::ResponseWriter& w, http::Request& r,
                                                                  const http::Next& next) {
  const zv::Context& ctx = r.Context();
  // readToken: exactly one header, "Bearer " in this letter case.
  const auto headers = r.Headers().Values("Authorization");
  const std::string header = headers.size() == 1 ? headers.front() : std::string();
  if (headers.size() != 1 || header.size() <= 6 || header.rfind("Bearer ", 0) != 0) {
    logger->Debugfc(ctx, "Auth header isn't bearer - unauthorized");
    WriteRefusal(w, 401, kBearerRequired);
    return;
  }
  auto verified = verifyToken(ctx, header.substr(7));
  if (auto* refusal = std::get_if<Refusal>(&verified)) {
    WriteRefusal(w, refusal->status, refusal->reason);
    return;
  }
  const models::AccessClaims& claims = *std::get<Claims>(verified);

  CallerValues v;
  const std::string subject = TextClaim(claims, "sub");
  if (Occurrences(subject, "/users/") == 1) {
    v.origin_user = subject.substr(subject.find("/users/") + 7);
    logger->Debugfc(ctx, "Subject is username: %v", v.origin_user);
  } else {
    auto id = util::serviceid::FromString(subject);
    if (!id) {
      const std::string msg =
          zv::format::Sprintf("failed parsing subject: '%v' (not service id and not username)", subject);
      logger->Debugfc(ctx, "%s", msg);
      WriteRefusal(w, 401, msg);
      return;
    }
    if (id->ServiceType() != 2 && id->ServiceType() != 3) {
      const std::string msg = zv::format::Sprintf("unauthorized service type: %v", id->ServiceType());
      logger->Debugfc(ctx, "%s", msg);
      WriteRefusal(w, 401, msg);
      return;
    }
    logger->Debugfc(ctx, "Subject is service id: %v", subject);
    v.service_id = std::move(*id);
  }
  const std::string scope_text = TextClaim(claims, "scp");
  auto [scope, scope_err] = accessclient::ac::parsing::ParseScope(scope_text);
  if (scope_err) {
    logger->Errorfc(ctx, "%s", scope_err->Text());
    WriteRefusal(w, 401, scope_err->Text());
    return;
  }
  v.user_groups = scope.Groups;
  v.user_permissions_apply = scope.User;
  v.is_service_admin = scope.Admin && v.service_id.has_value();
  v.is_admin = scope.Admin;
  PutCallerValues(r, v);
  next(w, r);
}

http::Middleware AuthorizationService::AuthRequired() {
  auto self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    self->logger->Debugfc(r.Context(), "AuthRequired - verifying");
    self->assertAuthorizationAndPutDataOnContext(w, r, next);
  };
}

http::Middleware AuthorizationService::AuthOptional() {
  auto self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    const auto headers = r.Headers().Values("Authorization");
    if (headers.size() == 1 && HasBasicCredentials(headers.front())) {
      self->logger->Debugfc(r.Context(), "AuthOptional - basic credentials not supported");
      WriteRefusal(w, 401, "Basic authentication is not allowed");
      return;
    }
    if (headers.size() > 1 || (headers.size() == 1 && !headers.front().empty())) {
      self->logger->Debugfc(r.Context(), "AuthOptional - found auth header - verifying");
      self->assertAuthorizationAndPutDataOnContext(w, r, next);
      return;
    }
    self->logger->Tracefc(r.Context(), "AuthOptional - no auth provided - ok");
    next(w, r);
  };
}

http::Middleware AuthorizationService::AdminRequired() {
  auto self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    self->logger->Debugfc(r.Context(), "AdminRequired - verifying");
    const bool* admin = r.Values().Get<bool>(kIsAdmin);
    if (admin != nullptr && *admin) {
      next(w, r);
      return;
    }
    const std::string* user = r.Values().Get<std::string>(kOriginUser);
    self->logger->Debugfc(r.Context(), "AdminRequired - (%v) not admin - unauthorized",
                          user == nullptr ? std::string() : *user);
    WriteRefusal(w, 401, "not allowed for non-admin");
  };
}

http::Middleware AuthorizationService::ServiceAdminRequired() {
  auto self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    self->logger->Debugfc(r.Context(), "ServiceAdminRequired - verifying");
    const bool* admin = r.Values().Get<bool>(kIsServiceAdmin);
    if (admin != nullptr && *admin) {
      next(w, r);
      return;
    }
    const auto* id = r.Values().Get<std::optional<util::serviceid::ServiceId>>(kServiceIdValue);
    self->logger->Debugfc(r.Context(), "ServiceAdminRequired - (%v) not service admin - unauthorized",
                          id != nullptr && id->has_value() ? (*id)->String() : std::string());
    WriteRefusal(w, 401, "not allowed for non-service-admin (e.g. depotrix/quillon service token)");
  };
}

std::shared_ptr<AuthorizationService> NewAuthorizationService(const AppContainer& container,
                                                              std::shared_ptr<accessclient::Client> access_client,
                                                              util::serviceid::ServiceId own_id, AuthOptions options) {
  const auto timeout = container.Config()->Get()->TokenCache.Timeout;
  return std::make_shared<AuthorizationService>(std::move(access_client), std::move(own_id), timeout,
                                                container.Logger()->GetLogger("AuthorizationService"),
                                                std::move(options));
}

}  // namespace zv::metadata::services::auth
