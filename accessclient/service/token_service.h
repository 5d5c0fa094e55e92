// The token service: service admin tokens, token creation, revocation and
// lookup, and the verification of incoming tokens, locally against the
// access service's root certificate where it can, through the access
// service where the local check cannot decide.
//
// Verification fails closed: only the algorithms of the root key's type are
// accepted ("none" and HMAC forgeries are invalid tokens), a revocable token
// whose revocation cannot be checked counts as revoked, and a token with a
// bad signature or a foreign audience is valid only when the access service
// accepts it for the verifying service. One instance per process; safe to
// share between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "accessclient/grpc_client/grpc_client.h"
#include "accessclient/models/access_token.h"
#include "accessclient/models/service_id.h"
#include "accessclient/models/token.h"
#include "accessclient/service/permissions_service.h"
#include "accessclient/service/services.h"
#include "accessclient/utils/credentials/credentials.h"
#include "api/access/authentication/authentication.h"
#include "api/access/token/token.h"
#include "platform/jws/keys.h"

namespace zv::accessclient::service {

enum class VerificationErrorTypes { None = 0, InvalidToken, Expired, InvalidSignature, InvalidAudience, Revoked };

std::string_view String(VerificationErrorTypes t);

// A local finding about a token, found with Error::As<VerificationError>().
struct VerificationError : ErrorDetail {
  std::string Message;
  VerificationErrorTypes ErrType = VerificationErrorTypes::None;
};

// The access service's refusal of a token the local check sent to it.
struct AccessServerTokenVerificationError : ErrorDetail {
  std::string Message;
  VerificationErrorTypes AccessClientError = VerificationErrorTypes::None;
};

// "verification error - type [<type>] message [<message>]"
zv::Error NewVerificationError(VerificationErrorTypes type, std::string message);
// "Access Server Error - previous err type [<type>] server error [<message>]"
zv::Error NewAccessServerTokenVerificationError(VerificationErrorTypes type, std::string message);

// The token with the claims read, and the reader's error: a token comes
// back with an error only when its signature does not verify (check with
// Is(platform::jws::ErrTokenSignatureInvalid())). Only the algorithms of the
// key's type are accepted.
std::pair<std::optional<models::JwtAccessToken>, std::optional<zv::Error>> ParseTokenWithKey(
    const platform::jws::Key& key, std::string_view token);

// Whether the "ext" claim marks a token revocable ({"revocable":true}).
bool RevocabilityByTokenFlag(std::string_view ext);

// Makes the call context of one gRPC call under a context.
using CallContextMaker = std::function<std::unique_ptr<traceid_appender::CallContext>(const zv::Context&)>;

// The checks in order: signature (a bad one goes to the access service),
// expiry ("exp" at or before now, no leeway), audience (a mismatch goes to
// the access service), revocation of revocable tokens.
models::VerifyResult VerifyTokenWithKey(const zv::Context& ctx, std::string_view token, const platform::jws::Key& key,
                                        const std::string& service_type, const std::string& instance_id,
                                        std::int64_t revocable_threshold_seconds,
                                        ::zv::api::access::authentication::AuthenticationResourceClient& auth,
                                        ::zv::api::access::token::TokenResourceClient& tokens,
                                        const CallContextMaker& make_call);

// Hands out the permission service, made on first use: its caches keep a
// change stream open that needs the service admin token, which a client
// that only verifies tokens (made without a join) never holds.
using PermissionsSource = std::function<std::shared_ptr<AccessPermissionsService>()>;

class AccessTokenService {
 public:
  AccessTokenService(utils::credentials::CredentialsSource creds,
                     std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer,
                     std::shared_ptr<ConfigServiceImpl> config, PermissionsSource permissions);

  Result<models::AdminTokenResponse> CreateServiceAdminToken(const zv::Context& ctx, const std::string& service_id,
                                                             const std::string& user, const std::string& password);
  Result<models::TokenResponse> CreateToken(const zv::Context& ctx, const models::TokenRequest& req);
  Result<models::RevokeResponse> RevokeToken(const zv::Context& ctx, const std::string& token);
  Result<bool> TokenExists(const zv::Context& ctx, const std::string& token_id);
  // Always "RefreshToken function is not implemented".
  Result<models::TokenResponse> RefreshToken(const zv::Context& ctx, const std::string& refresh_token);
  std::pair<std::optional<models::JwtAccessToken>, std::optional<zv::Error>> ParseToken(const zv::Context& ctx,
                                                                                       std::string_view token);
  // Fails only when verification could not be attempted (shared
  // configuration, root key or gRPC connection unavailable); every finding
  // about the token is the result's VerificationError.
  Result<models::VerifyResult> VerifyToken(const zv::Context& ctx, std::string_view token,
                                           const models::ServiceId& verifier);
  Result<bool> IsAdminToken(const zv::Context& ctx, const models::VerifyResult& result);

  // Forgets the cached root key; the next parse or verification fetches it.
  void ResetCertificate();

 private:
  Result<platform::jws::Key> RootPublicKey(const zv::Context& ctx);

  utils::credentials::CredentialsSource creds_;
  std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer_;
  std::shared_ptr<ConfigServiceImpl> config_;
  PermissionsSource permissions_;  // asked only by IsAdminToken
  std::shared_ptr<utils::logger::Logger> logger_;
  std::mutex mu_;
  std::optional<platform::jws::Key> certificate_;
};

}  // namespace zv::accessclient::service
