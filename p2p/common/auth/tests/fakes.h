// A token service that answers from a table keyed by token text, and the
// access wrapper over it.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "p2p/common/auth/access_wrapper.h"

namespace zv::p2p::common::testing {

namespace models = accessclient::models;

struct FakeToken {
  std::string sub, scp;
  std::optional<std::string> finding;  // a verification error
  bool admin = false;
  std::optional<std::string> admin_error;
};

inline FakeToken Scoped(std::string scp, std::optional<std::string> finding = std::nullopt) {
  FakeToken t;
  t.scp = std::move(scp);
  t.finding = std::move(finding);
  return t;
}
inline FakeToken Subject(std::string sub, std::string scp = "api:*") {
  FakeToken t;
  t.sub = std::move(sub);
  t.scp = std::move(scp);
  return t;
}
inline FakeToken Admin(bool admin, std::optional<std::string> admin_error = std::nullopt,
                       std::optional<std::string> finding = std::nullopt) {
  FakeToken t;
  t.admin = admin;
  t.admin_error = std::move(admin_error);
  t.finding = std::move(finding);
  return t;
}

class FakeTokens final : public accesswrapper::TokenServiceWrapper {
 public:
  std::map<std::string, FakeToken> tokens;
  std::optional<std::string> call_error;  // verification could not be attempted
  std::vector<models::ServiceId> asked;

  zv::Result<models::TokenResponse> CreateToken(const zv::Context&, const models::TokenRequest&) override {
    return zv::Fail(zv::Error("not used"));
  }
  zv::Result<bool> IsAdminToken(const zv::Context&, const models::VerifyResult& r) override {
    const auto& t = tokens.at(r.Token->TokenValue);
    if (t.admin_error) return zv::Fail(zv::Error(*t.admin_error));
    return t.admin;
  }
  zv::Result<models::JwtAccessToken> ParseToken(const zv::Context&, std::string_view) override {
    return zv::Fail(zv::Error("not used"));
  }
  zv::Result<models::VerifyResult> VerifyToken(const zv::Context&, std::string_view token,
                                               const models::ServiceId& id) override {
    asked.push_back(id);
    if (call_error) return zv::Fail(zv::Error(*call_error));
    models::VerifyResult r;
    auto it = tokens.find(std::string(token));
    if (it == tokens.end()) {
      r.VerificationError = zv::Error("unknown token");
      return r;
    }
    models::JwtAccessToken jwt;
    jwt.TokenValue = std::string(token);
    jwt.ClaimsSet = nlohmann::ordered_json::object();
    if (!it->second.sub.empty()) jwt.ClaimsSet["sub"] = it->second.sub;
    if (!it->second.scp.empty()) jwt.ClaimsSet["scp"] = it->second.scp;
    r.Token = jwt;
    if (it->second.finding) r.VerificationError = zv::Error(*it->second.finding);
    return r;
  }
};

class FakeAccess final : public accesswrapper::AccessWrapper {
 public:
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<accesswrapper::CertificateServiceWrapper> GetCertificateService() override { return nullptr; }
  std::shared_ptr<accesswrapper::TokenServiceWrapper> GetTokenService() override { return tokens; }
  std::shared_ptr<accessclient::service::PlatformConfigService> NewPlatformConfigurationService() override {
    return nullptr;
  }
};

}  // namespace zv::p2p::common::testing
