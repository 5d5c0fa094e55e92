#include "accessclient/service/token_service.h"

#include <chrono>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/common/common.h"
#include "accessclient/parsing/scope.h"
#include "platform/format/format.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "accessclient/utils/grpcutils/grpcutils.h"
#include "platform/http/url.h"
#include "platform/strings/strings.h"

namespace zv::accessclient::service {

namespace jws = ::zv::platform::jws;
namespace auth = ::zv::api::access::authentication;
namespace tok = ::zv::api::access::token;
using utils::xhttp::Headers;

std::string_view String(VerificationErrorTypes t) {
  switch (t) {
    case VerificationErrorTypes::None: return "None";
    case VerificationErrorTypes::InvalidToken: return "InvalidToken";
    case VerificationErrorTypes::Expired: return "Expired";
    case VerificationErrorTypes::InvalidSignature: return "InvalidSignature";
    case VerificationErrorTypes::InvalidAudience: return "InvalidAudience";
    case VerificationErrorTypes::Revoked: return "Revoked";
  }
  return "";
}

zv::Error NewVerificationError(VerificationErrorTypes type, std::string message) {
  auto d = std::make_shared<VerificationError>();
  d->ErrType = type;
  d->Message = message;
  return zv::Error(zv::format::Sprintf("verification error - type [%s] message [%s]", String(type), message))
      .WithDetail(d);
}

zv::Error NewAccessServerTokenVerificationError(VerificationErrorTypes type, std::string message) {
  auto d = std::make_shared<AccessServerTokenVerificationError>();
  d->AccessClientError = type;
  d->Message = message;
  return zv::Error(
             zv::format::Sprintf("Access Server Error - previous err type [%s] server error [%s]", String(type), message))
      .WithDetail(d);
}

namespace {

// The algorithms a root key may sign with: never "none", never HMAC.
const jws::Algorithms& AllowedFor(const jws::Key& key) {
  static const jws::Algorithms kRsa = {jws::Algorithm::kRS256, jws::Algorithm::kRS384, jws::Algorithm::kRS512};
  static const jws::Algorithms kEc = {jws::Algorithm::kES256, jws::Algorithm::kES384, jws::Algorithm::kES512};
  static const jws::Algorithms kNone = {};
  switch (key.Type()) {
    case jws::KeyType::kRsa: return kRsa;
    case jws::KeyType::kEc: return kEc;
    default: return kNone;
  }
}

// a - b, held at the int64 bounds instead of wrapping.
std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

// Nothing on acceptance, else why the access service refused.
std::optional<std::string> VerifyWithServer(const zv::Context& ctx, std::string_view token,
                                            const std::string& audience, auth::AuthenticationResourceClient& client,
                                            const CallContextMaker& make_call) {
  auth::TokenVerifyRequest req;
  req.set_token(std::string(token));
  req.set_verify_audience(audience);
  auth::TokenVerifyResponse resp;
  auto call = make_call(ctx);
  const grpc::Status st = client.VerifyToken(call->get(), req, &resp);
  if (!st.ok()) {
    return zv::format::Sprintf("token verification with the server failed (failed to execute gRPC call), err [%v]",
                               utils::grpcutils::StatusToError(st));
  }
  if (resp.successful()) return std::nullopt;
  return zv::format::Sprintf("token verification with the server failed (failed to execute gRPC call), reason [%s]",
                             resp.reason());
}


// Fails closed: an error, or no answer, counts as revoked.
std::optional<std::string> VerifyNotRevoked(const zv::Context& ctx, const models::JwtAccessToken& t,
                                            tok::TokenResourceClient& client, const CallContextMaker& make_call) {
  const std::string id = t.GetTokenId();
  if (id.empty()) return std::string("token revoked");
  tok::TokenExistsRequest req;
  req.set_token_id(id);
  tok::TokenExistsResponse resp;
  auto call = make_call(ctx);
  const grpc::Status st = client.Exists(call->get(), req, &resp);
  if (!st.ok()) {
    auto err = zv::format::Sprintf("failed to execute gRPC call Exists. tokenId=%s. The error is: %v", id,
                                   utils::grpcutils::StatusToError(st));
    return zv::format::Sprintf("failed to verify the token with the access server, err [%s]", err);
  }
  if (!resp.exists()) return std::string("token revoked");
  return std::nullopt;
}

bool IsTokenRevocable(std::int64_t exp, std::int64_t iat, std::string_view ext, std::int64_t threshold) {
  if (RevocabilityByTokenFlag(ext)) return true;
  if (exp == 0) return true;
  return threshold >= 0 && SaturatingSub(exp, iat) >= threshold;
}

std::string ExtractUsernameFromSubject(const std::string& sub) {
  static constexpr std::string_view kSep = "users/";
  const auto first = sub.find(kSep);
  if (first == std::string::npos) return sub;
  if (sub.find(kSep, first + kSep.size()) != std::string::npos) return sub;
  return sub.substr(first + kSep.size());
}

}  // namespace

bool RevocabilityByTokenFlag(std::string_view ext) {
  if (ext.empty()) return false;
  try {
    auto j = nlohmann::json::parse(ext);
    if (!j.is_object()) return false;
    auto it = j.find("revocable");
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) return false;
    return it->get<bool>();
  } catch (const std::exception&) {
    return false;
  }
}

std::pair<std::optional<models::JwtAccessToken>, std::optional<zv::Error>> ParseTokenWithKey(
    const jws::Key& key, std::string_view token) {
  auto parsed = jws::Parse(token);
  if (!parsed) return {std::nullopt, parsed.error()};
  std::optional<zv::Error> sig_error;
  if (auto st = jws::VerifySignature(*parsed, key, AllowedFor(key)); !st) {
    if (!st.error().Is(jws::ErrTokenSignatureInvalid())) return {std::nullopt, st.error()};
    sig_error = st.error();
  }
  auto t = models::NewAccessToken(&*parsed);
  if (!t) return {std::nullopt, t.error()};
  return {std::move(*t), sig_error};
}

models::VerifyResult VerifyTokenWithKey(const zv::Context& ctx, std::string_view token, const jws::Key& key,
                                        const std::string& service_type, const std::string& instance_id,
                                        std::int64_t threshold, auth::AuthenticationResourceClient& auth_client,
                                        tok::TokenResourceClient& tokens, const CallContextMaker& make_call) {
  using T = VerificationErrorTypes;
  auto invalid = [](zv::Error e) { return models::VerifyResult{std::nullopt, std::move(e)}; };
  auto [t, err] = ParseTokenWithKey(key, token);
  if (!t) return invalid(NewVerificationError(T::InvalidToken, err ? err->Text() : std::string("invalid token")));
  const bool bad_signature = err.has_value();
  // Claims that must be text but are not make the token unreadable.
  for (const char* name : {"ext", "jti", "scp", "sub"}) {
    auto it = t->ClaimsSet.find(name);
    if (it != t->ClaimsSet.end() && !it->is_string()) {
      return invalid(NewVerificationError(T::InvalidToken, std::string("claim ") + name + " is not a text"));
    }
  }

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t exp = models::NumberClaim(t->ClaimsSet, "exp");
  if (exp >= 1 && now >= exp) {
    return invalid(NewVerificationError(
        T::Expired, zv::format::Sprintf("token expired, token expiry [%v] curTime [%v]", exp, now)));
  }
  const std::string audience = service_type + "@" + instance_id;
  if (bad_signature) {
    if (auto refused = VerifyWithServer(ctx, token, audience, auth_client, make_call)) {
      return invalid(NewAccessServerTokenVerificationError(T::InvalidSignature, *refused));
    }
    return models::VerifyResult{std::move(*t), std::nullopt};
  }
  if (!models::AudienceMatches(t->ClaimsSet, service_type, instance_id)) {
    if (auto refused = VerifyWithServer(ctx, token, audience, auth_client, make_call)) {
      return invalid(NewAccessServerTokenVerificationError(T::InvalidAudience, *refused));
    }
    return models::VerifyResult{std::move(*t), std::nullopt};
  }
  if (IsTokenRevocable(exp, models::NumberClaim(t->ClaimsSet, "iat"), t->GetExtension(), threshold)) {
    if (auto revoked = VerifyNotRevoked(ctx, *t, tokens, make_call)) {
      return invalid(NewVerificationError(T::Revoked, *revoked));
    }
  }
  return models::VerifyResult{std::move(*t), std::nullopt};
}

AccessTokenService::AccessTokenService(utils::credentials::CredentialsSource creds,
                                       std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer,
                                       std::shared_ptr<ConfigServiceImpl> config,
                                       PermissionsSource permissions)
    : creds_(std::move(creds)),
      producer_(std::move(producer)),
      config_(std::move(config)),
      permissions_(std::move(permissions)),
      logger_(clientbase::Logger()) {}

Result<models::AdminTokenResponse> AccessTokenService::CreateServiceAdminToken(const zv::Context& ctx,
                                                                               const std::string& service_id,
                                                                               const std::string& user,
                                                                               const std::string& password) {
  auto creds = creds_();
  auto installed = clientbase::Base();
  if (!installed) return Fail(installed.error());
  auto base = *installed;
  const std::string url = creds->GetFullUrl(common::kAdminToken);
  Headers h;
  h.Set("User-Agent", std::string(common::kUserAgent));
  utils::credentials::AuthProviderCredentials::SetBasicHeader(h, user, password);
  auto http = creds->GetHttpClient();
  auto body = base->Create(ctx, url, "application/json", models::Marshal(models::AdminTokenRequest{service_id}),
                           *http, h);
  if (!body) {
    logger_->Debugf(ctx, "%v", body.error());
    return Fail(body.error());
  }
  auto resp = clientbase::Decode<models::AdminTokenResponse>(*body);
  if (!resp) {
    logger_->Debugf(ctx, "%v", resp.error());
    return Fail(resp.error());
  }
  if (!resp->TokenValue.empty()) creds->SetAdminToken(resp->TokenValue);
  return resp;
}

Result<models::TokenResponse> AccessTokenService::CreateToken(const zv::Context& ctx, const models::TokenRequest& r) {
  auto fail = [&](zv::Error e) -> Result<models::TokenResponse> {
    logger_->Debugf(ctx, "%v", e);
    return Fail(std::move(e));
  };
  if (creds_()->GetAdminToken().empty()) {
    return fail(zv::Error("failed to create token, service admin token does not exist"));
  }
  auto client = producer_->GetOrCreateGrpcClient();
  if (!client) {
    return fail(zv::Errorf("failed to create token, failed to create gRPC client, err [%v]", client.error()));
  }
  auto stub = tok::NewTokenResourceClient((*client)->GetConnection());
  tok::TokenCreateRefreshRequest req;
  req.set_grant_type(r.GrantType);
  req.set_scope(r.Scope ? r.Scope->GetScopesString() : std::string());
  req.set_refreshable(r.Refreshable);
  if (!r.UserName.empty()) req.mutable_username()->set_value(r.UserName);
  if (r.Audience) req.mutable_audience()->set_value(r.Audience->GetScopesString());
  if (r.ExpiresIn >= 0) req.mutable_expires_in()->set_value(r.ExpiresIn);
  if (!r.RefreshToken.empty()) req.mutable_refresh_token()->set_value(r.RefreshToken);
  if (!r.Payload.empty()) req.mutable_token_extension()->set_value(r.Payload);
  auto [call_ctx, cancel] = zv::WithCancel(ctx);
  auto call = (*client)->NewCallContext(call_ctx);
  tok::CreatedTokenResponse resp;
  const grpc::Status st = stub->CreateOrRefreshToken(call->get(), req, &resp);
  cancel();
  if (!st.ok()) {
    return fail(zv::Errorf("failed to create token, failed to execute gRPC call CreateOrRefreshToken. The error is: %v",
                           utils::grpcutils::StatusToError(st)));
  }
  models::TokenResponse out;
  out.TokenValue = resp.access_token();
  out.ExpiresIn = resp.expires_in();
  out.Scope = models::TokenValues{resp.scope()};
  out.TokenType = resp.token_type();
  if (resp.has_refresh_token()) out.RefreshToken = resp.refresh_token().value();
  return out;
}

Result<models::RevokeResponse> AccessTokenService::RevokeToken(const zv::Context& ctx, const std::string& token) {
  auto creds = creds_();
  auto fail = [&](zv::Error e) -> Result<models::RevokeResponse> {
    logger_->Debugf(ctx, "%v", e);
    return Fail(std::move(e));
  };
  if (creds->GetAdminToken().empty()) {
    return fail(zv::Error("failed revoke token, failed to check if token is revoked, no admin token found"));
  }
  auto installed = clientbase::Base();
  if (!installed) return fail(installed.error());
  auto base = *installed;
  const std::string url = creds->GetFullUrl(common::kRevoke);
  Headers h;
  h.Set("User-Agent", std::string(common::kUserAgent));
  creds->SetAuthHeader(h, url);
  auto http = creds->GetHttpClient();
  auto body = base->Create(ctx, url, "application/x-www-form-urlencoded",
                           "token_type_hint=access_token&token=" + platform::http::QueryEscape(token), *http, h);
  if (!body) return fail(zv::Errorf("failed revoke token, could not check if token is revoked, err [%v]", body.error()));
  auto resp = clientbase::Decode<models::RevokeResponse>(*body);
  if (!resp) return fail(zv::Errorf("failed revoke token, could not check if token is revoked, err [%v]", resp.error()));
  return resp;
}

Result<bool> AccessTokenService::TokenExists(const zv::Context& ctx, const std::string& token_id) {
  auto client = producer_->GetOrCreateGrpcClient();
  if (!client) {
    auto e = zv::Errorf("failed to check if token exists, failed to create gRPC client, err [%v]", client.error());
    logger_->Debugf(ctx, "%v", e);
    return Fail(e);
  }
  auto stub = tok::NewTokenResourceClient((*client)->GetConnection());
  tok::TokenExistsRequest req;
  req.set_token_id(token_id);
  tok::TokenExistsResponse resp;
  auto call = (*client)->NewCallContext(ctx);
  const grpc::Status st = stub->Exists(call->get(), req, &resp);
  if (!st.ok()) {
    auto e = zv::Errorf("failed to execute gRPC call Exists. tokenId=%s. The error is: %v", token_id,
                        utils::grpcutils::StatusToError(st));
    logger_->Debugf(ctx, "%v", e);
    return Fail(e);
  }
  return resp.exists();
}

Result<models::TokenResponse> AccessTokenService::RefreshToken(const zv::Context& ctx, const std::string&) {
  zv::Error e("RefreshToken function is not implemented");
  logger_->Debugf(ctx, "%v", e);
  return Fail(e);
}

Result<jws::Key> AccessTokenService::RootPublicKey(const zv::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (certificate_) return *certificate_;
  }
  auto creds = creds_();
  auto installed = clientbase::Base();
  if (!installed) return Fail(installed.error());
  auto base = *installed;
  auto http = creds->GetHttpClient();
  auto body = base->Find(ctx, creds->GetFullUrl(common::kRootCert), *http, Headers{});
  if (!body) return Fail(body.error());
  auto text = clientbase::DecodeText(*body);
  if (!text) return Fail(text.error());
  auto der = jws::Base64StdDecode(platform::strings::TrimSpace(*text));
  if (!der) return Fail(der.error());
  auto key = jws::PublicKeyFromCertificateDer(*der);
  if (!key) return Fail(key.error());
  std::lock_guard lock(mu_);
  certificate_ = *key;
  return *key;
}

void AccessTokenService::ResetCertificate() {
  std::lock_guard lock(mu_);
  certificate_.reset();
}

std::pair<std::optional<models::JwtAccessToken>, std::optional<zv::Error>> AccessTokenService::ParseToken(
    const zv::Context& ctx, std::string_view token) {
  auto key = RootPublicKey(ctx);
  if (!key) {
    auto e = zv::Errorf("failed parsing token, failed getting root public key, err [%v]", key.error());
    logger_->Debugf(ctx, "failed parsing token, err [%v]", e);
    return {std::nullopt, e};
  }
  auto out = ParseTokenWithKey(*key, token);
  if (out.second) logger_->Debugf(ctx, "failed parsing token, err [%v]", *out.second);
  return out;
}

Result<models::VerifyResult> AccessTokenService::VerifyToken(const zv::Context& ctx, std::string_view token,
                                                             const models::ServiceId& verifier) {
  auto fail = [&](zv::Error e) -> Result<models::VerifyResult> {
    logger_->Debugf(ctx, "%v", e);
    return Fail(std::move(e));
  };
  auto shared = config_->GetSharedConfig(ctx);
  if (!shared) {
    return fail(zv::Errorf("failed verifying token, could not fetch shared config from access, err [%v]",
                           shared.error()));
  }
  auto key = RootPublicKey(ctx);
  if (!key) return fail(zv::Errorf("failed verifying token, could not fetch the root public key, err [%v]", key.error()));
  auto client = producer_->GetOrCreateGrpcClient();
  if (!client) {
    return fail(zv::Errorf("failed verifying token, failed to create gRPC client, err [%v]", client.error()));
  }
  auto conn = (*client)->GetConnection();
  auto auth_client = auth::NewAuthenticationResourceClient(conn);
  auto token_client = tok::NewTokenResourceClient(conn);
  auto grpc_client = *client;
  CallContextMaker make_call = [grpc_client](const zv::Context& c) { return grpc_client->NewCallContext(c); };
  auto result = VerifyTokenWithKey(ctx, token, *key, verifier.ServiceType, verifier.InstanceId,
                                   shared->TokenRevocableExpiryThresholdSeconds, *auth_client, *token_client, make_call);
  if (result.VerificationError) logger_->Debugf(ctx, "%v", *result.VerificationError);
  return result;
}

Result<bool> AccessTokenService::IsAdminToken(const zv::Context& ctx, const models::VerifyResult& result) {
  if (result.VerificationError || !result.Token) return Fail(zv::Error("token is invalid"));
  auto [scope, err] = parsing::ParseScope(result.Token->GetScope());
  if (err) return Fail(zv::Errorf("couldn't parse scope %w", *err));
  if (scope.Admin) return true;
  if (!scope.User) return false;
  const std::string user = ExtractUsernameFromSubject(result.Token->GetSubject());
  return permissions_()->GetAcl()->IsAdmin(ctx, user, true, scope.Groups);
}

}  // namespace zv::accessclient::service
