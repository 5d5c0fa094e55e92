#include "p2p/tracker/service/join_service.h"

#include <chrono>

#include "accessclient/utils/jointoken/jointoken.h"
#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/auth/key_util.h"
#include "platform/jws/jws.h"

namespace zv::p2p::tracker::service {
namespace {

namespace models = accessclient::models;
namespace jws = platform::jws;

// The tokens the tracker asks the access service for.
models::TokenRequest TokenFor(std::string user, std::string scope, std::int64_t expires_in, std::string payload) {
  models::TokenRequest req;
  req.GrantType = "client_credentials";
  req.UserName = std::move(user);
  req.Scope = models::TokenValues{std::move(scope)};
  req.ExpiresIn = expires_in;
  req.Payload = std::move(payload);
  req.Audience = models::TokenValues{"zvrp@*"};
  return req;
}

// A claim read as a number, as the join claims' decoder does: absent or
// null is 0, a number is truncated, anything else does not decode.
zv::Result<std::int64_t> NumberClaim(const nlohmann::ordered_json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
  }
  return zv::Fail(zv::Errorf("claim %q is not a number", name));
}

class JoinServiceImpl final : public JoinService {
 public:
  JoinServiceImpl(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                  std::shared_ptr<config::TrackerConfig> cfg,
                  std::shared_ptr<common::accesswrapper::AccessWrapper> access, std::shared_ptr<HaService> ha,
                  MillisClock now)
      : ctx_(ctx),
        logger_(std::move(logger)),
        config_(std::move(cfg)),
        access_(std::move(access)),
        ha_(std::move(ha)),
        now_(now ? std::move(now) : [] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
              .count();
        }) {}

  zv::Result<std::string> CreatePeerWorkToken(const zv::Context& ctx, const std::string& peer_url) override {
    auto resp = access_->GetTokenService()->CreateToken(ctx, TokenFor("peer/" + peer_url, "api:*", 3600, ""));
    if (!resp) {
      logger_->Debugfc(ctx_, "Couldn't create peer system token %+v", resp.error());
      return zv::Fail(resp.error());
    }
    return resp->TokenValue;
  }

  zv::Result<std::string> VerifyJoinRequest(const zv::Context& ctx, const std::string& join_token) override {
    auto key = GetPaddedJoinKey(ctx, *ha_);
    if (!key) return zv::Fail(key.error());
    auto hmac = jws::Key::Hmac(*key);
    if (!hmac) return zv::Fail(hmac.error());
    // Any HMAC algorithm; never one of another key type, never "none".
    auto token = jws::ParseAndVerify(join_token, *hmac,
                                     {jws::Algorithm::kHS256, jws::Algorithm::kHS384, jws::Algorithm::kHS512});
    if (!token) return zv::Fail(token.error());
    accessclient::utils::jointoken::JoinClaims claims;
    auto exp = NumberClaim(token->claims, "exp");
    if (!exp) return zv::Fail(exp.error());
    claims.ExpiresAt = *exp;
    if (auto it = token->claims.find("iss"); it != token->claims.end()) {
      if (!it->is_string()) return zv::Fail(zv::Error("claim \"iss\" is not a string"));
      claims.Issuer = it->get<std::string>();
    }
    if (auto st = common::keyutil::VerifyNotOutOfDate(claims, now_()); !st) return zv::Fail(st.error());
    return claims.Issuer;
  }

 private:
  const zv::Context ctx_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<config::TrackerConfig> config_;
  const std::shared_ptr<common::accesswrapper::AccessWrapper> access_;
  const std::shared_ptr<HaService> ha_;
  const MillisClock now_;
};

class CertificateServiceImpl final : public CertificateService {
 public:
  CertificateServiceImpl(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                         std::shared_ptr<common::accesswrapper::AccessWrapper> access)
      : ctx_(ctx), logger_(std::move(logger)), access_(std::move(access)) {}

  zv::Result<std::string> GenerateCertificate(const zv::Context& ctx, const std::string& public_key,
                                              const std::string& subject) override {
    auto signed_cert = access_->GetCertificateService()->CreateSignedCertificate(ctx, public_key, subject);
    if (!signed_cert) {
      logger_->Errorfc(ctx_, "Couldn't create certificate %w", signed_cert.error());
      return zv::Fail(signed_cert.error());
    }
    auto resp = access_->GetTokenService()->CreateToken(
        ctx, TokenFor("peer/" + subject, "", 30, signed_cert->SignedCertificate));
    if (!resp) {
      logger_->Errorfc(ctx_, "Couldn't sign certificate %w", resp.error());
      return zv::Fail(resp.error());
    }
    return resp->TokenValue;
  }

  zv::Result<std::string> GetRootCertificate(const zv::Context& ctx) override {
    auto root = access_->GetCertificateService()->FindRootCA(ctx);
    if (!root) {
      logger_->Debugfc(ctx_, "Couldn't find root ca %+v", root.error());
      return zv::Fail(root.error());
    }
    auto resp = access_->GetTokenService()->CreateToken(ctx, TokenFor("", "", 30, *root));
    if (!resp) {
      logger_->Debugfc(ctx_, "Couldn't create response token %+v", resp.error());
      return zv::Fail(resp.error());
    }
    return resp->TokenValue;
  }

 private:
  const zv::Context ctx_;
  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<common::accesswrapper::AccessWrapper> access_;
};

}  // namespace

zv::Result<std::string> GetPaddedJoinKey(const zv::Context& ctx, HaService& ha) {
  auto read = ha.GetJoinKeyFromConfig(ctx);
  if (!read) return zv::Fail(read.error());
  // An empty key would pad to a key anyone can compute.
  if (IsUnset(read->value.JoinKey)) return zv::Fail(zv::Error("p2p join key is not set"));
  auto raw = commons::crypto::primitives::HexDecode(read->value.JoinKey);
  if (!raw) return zv::Fail(raw.error());
  return common::keyutil::Pkcs7(*raw);
}

std::shared_ptr<JoinService> NewJoinService(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                                            std::shared_ptr<config::TrackerConfig> cfg,
                                            std::shared_ptr<common::accesswrapper::AccessWrapper> access,
                                            std::shared_ptr<HaService> ha, MillisClock now) {
  return std::make_shared<JoinServiceImpl>(ctx, loggers.GetLogger("join-service"), std::move(cfg), std::move(access),
                                           std::move(ha), std::move(now));
}

std::shared_ptr<CertificateService> NewCertificateService(const zv::Context& ctx,
                                                          common::config::LoggerBearer& loggers,
                                                          std::shared_ptr<common::accesswrapper::AccessWrapper> access) {
  return std::make_shared<CertificateServiceImpl>(ctx, loggers.GetLogger("certificate-service"), std::move(access));
}

}  // namespace zv::p2p::tracker::service
