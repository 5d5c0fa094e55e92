#include "p2p/common/auth/authentication.h"

#include <openssl/sha.h>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/auth/http_error.h"
#include "platform/format/format.h"
#include "platform/grpcutil/metadata.h"
#include "platform/strings/strings.h"

namespace zv::p2p::common::authentication {
namespace {

namespace models = accessclient::models;
using httperror::UnauthorizedError;

zv::Status Refuse(std::string message) { return zv::Fail(UnauthorizedError(zv::Error(std::move(message)))); }

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}
std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

// The scope the tracker has the access service give every work token.
constexpr std::string_view kWorkTokenScope = "api:*";

bool HasScope(std::string_view scopes, std::string_view want) {
  while (!scopes.empty()) {
    const auto blank = scopes.find(' ');
    if (scopes.substr(0, blank) == want) return true;
    scopes = blank == std::string_view::npos ? std::string_view() : scopes.substr(blank + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string_view> WorkTokenPeer(std::string_view subject) {
  // The access service names the holder of a token it issues for a user
  // name "<issuer>/users/<name>"; a work token's user name is "peer/" and
  // the peer's URL. "<issuer>/users/<url>" is a platform user's token.
  constexpr std::string_view kUsers = "/users/";
  constexpr std::string_view kPeer = "peer/";
  if (const auto at = subject.find(kUsers); at != std::string_view::npos) {
    const auto issuer = subject.substr(0, at);
    const auto user = subject.substr(at + kUsers.size());
    if (issuer.empty() || issuer.find('/') != std::string_view::npos || !user.starts_with(kPeer)) return std::nullopt;
    return user.substr(kPeer.size());
  }
  return TrimPrefix(subject, kPeer);
}

namespace {

class AuthService final : public CommonAuthService {
 public:
  AuthService(std::shared_ptr<accesswrapper::AccessWrapper> access, std::shared_ptr<zv::commons::log::Logger> logger)
      : access_(std::move(access)), logger_(std::move(logger)) {}

  zv::Status AssertDownloadPathMatchToken(const zv::Context& ctx, const std::string& path) override {
    auto token = ExtractTokenFromContext(ctx, kUserAuthKey);
    if (!token) return zv::Fail(token.error());
    auto verified = Verify(ctx, *token, "zvdp");
    if (!verified) return zv::Fail(verified.error());
    const std::string scope_text = verified->Token->GetScope();
    std::string_view left = TrimSuffix(TrimPrefix(scope_text, "path.checksum:"), ":read api:*");
    const std::string want = Sha1Hex(path);
    if (left == want) return zv::Ok();
    return Refuse(zv::format::Sprintf("token path checksum: %s, request path checksum: %s", left, want));
  }

  zv::Status AssertPeerSystemToken(const zv::Context& ctx, const std::string& peer_url) override {
    auto token = ExtractTokenFromContext(ctx, kSystemAuthKey);
    if (!token) return zv::Fail(token.error());
    auto verified = Verify(ctx, *token, "zvrp");
    if (!verified) return zv::Fail(verified.error());
    // Other tokens of the same audience (a certificate answer, a service's
    // own) lack the work token's scope.
    const std::string scope = verified->Token->GetScope();
    if (!HasScope(scope, kWorkTokenScope)) {
      return Refuse(zv::format::Sprintf("token scope %q is not a work token's (%s)", scope, kWorkTokenScope));
    }
    const std::string subject = verified->Token->GetSubject();
    auto named = WorkTokenPeer(subject);
    if (!named) return Refuse(zv::format::Sprintf("token subject %q names no peer", subject));
    if (*named == peer_url) return zv::Ok();
    return Refuse(zv::format::Sprintf("token peer url: %s, request peer url: %s", *named, peer_url));
  }

  zv::Status AssertToken(const zv::Context& ctx, const std::string& token, const models::ServiceId& required) override {
    auto tokens = access_->GetTokenService();
    auto result = tokens->VerifyToken(ctx, token, required);
    if (!result) return Refuse(zv::format::Sprintf("error parsing token %+v", result.error()));
    if (result->VerificationError) {
      return Refuse(zv::format::Sprintf("error verifying token %+v", *result->VerificationError));
    }
    auto admin = tokens->IsAdminToken(ctx, *result);
    if (!admin) {
      logger_->Errorfc(ctx, "error when checking if user is admin %+v", admin.error());
      return Refuse("user is not admin");
    }
    if (!*admin) return Refuse("user is not admin");
    return zv::Ok();
  }

 private:
  // Steps shared by the two metadata checks: a failed call and a token with
  // a finding are both refusals.
  zv::Result<models::VerifyResult> Verify(const zv::Context& ctx, const std::string& token, const char* type) {
    // Any instance of the service type: the token service refuses an empty
    // instance id, and "*" matches the same audiences ("<type>@*", "*@*", "*").
    auto result = access_->GetTokenService()->VerifyToken(ctx, token, models::ServiceId{type, "*"});
    if (!result) return zv::Fail(UnauthorizedError(zv::Errorf("error parsing token %+v", result.error())));
    if (result->VerificationError) {
      logger_->Warningfc(ctx, "Token is invalid: %v", *result->VerificationError);
      return zv::Fail(UnauthorizedError(zv::Error("token is invalid")));
    }
    // A result without a token can name nothing: refuse rather than compare
    // against an empty claim.
    if (!result->Token) return zv::Fail(UnauthorizedError(zv::Error("token is invalid")));
    return result;
  }

  std::shared_ptr<accesswrapper::AccessWrapper> access_;
  std::shared_ptr<zv::commons::log::Logger> logger_;
};

}  // namespace

std::shared_ptr<CommonAuthService> NewAuthService(std::shared_ptr<accesswrapper::AccessWrapper> access,
                                                  std::shared_ptr<zv::commons::log::Logger> logger) {
  return std::make_shared<AuthService>(std::move(access), std::move(logger));
}

zv::Result<std::string> ExtractTokenFromContext(const zv::Context& ctx, std::string_view key) {
  const auto* md = zv::platform::grpcutil::IncomingMetadata(ctx);
  if (md == nullptr) return zv::Fail(UnauthorizedError(zv::Error("couldn't read metadata from context.")));
  auto it = md->find(zv::platform::strings::ToLowerAscii(key));
  if (it == md->end()) return zv::Fail(UnauthorizedError(zv::Error("no token attached to request")));
  return it->second;
}

std::string Sha1Hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return zv::commons::crypto::primitives::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace zv::p2p::common::authentication
