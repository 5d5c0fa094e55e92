#include "p2p/common/auth/access_wrapper.h"

#include "accessclient/service/access_client.h"

namespace zv::p2p::common::accesswrapper {
namespace {

namespace svc = accessclient::service;
namespace models = accessclient::models;

class TokenService final : public TokenServiceWrapper {
 public:
  explicit TokenService(std::shared_ptr<svc::AccessTokenService> s) : s_(std::move(s)) {}
  zv::Result<models::TokenResponse> CreateToken(const zv::Context& ctx, const models::TokenRequest& req) override {
    return s_->CreateToken(ctx, req);
  }
  zv::Result<bool> IsAdminToken(const zv::Context& ctx, const models::VerifyResult& result) override {
    return s_->IsAdminToken(ctx, result);
  }
  zv::Result<models::JwtAccessToken> ParseToken(const zv::Context& ctx, std::string_view token) override {
    auto [parsed, err] = s_->ParseToken(ctx, token);
    if (err) return zv::Fail(*err);
    if (!parsed) return zv::Fail(zv::Error("cant create JwtAccessToken for empty token"));
    return *parsed;
  }
  zv::Result<models::VerifyResult> VerifyToken(const zv::Context& ctx, std::string_view token,
                                               const models::ServiceId& id) override {
    return s_->VerifyToken(ctx, token, id);
  }

 private:
  std::shared_ptr<svc::AccessTokenService> s_;
};

class Certificates final : public CertificateServiceWrapper {
 public:
  explicit Certificates(std::shared_ptr<svc::CertificateService> s) : s_(std::move(s)) {}
  zv::Result<std::string> FindRootCA(const zv::Context& ctx) override { return s_->FindRootCA(ctx); }
  zv::Result<models::SignCertificateResponse> CreateSignedCertificate(const zv::Context& ctx,
                                                                      const std::string& public_key,
                                                                      const std::string& subject_ip_or_dns) override {
    return s_->CreateSignedCertificate(ctx, models::SignCertificateRequest{public_key, subject_ip_or_dns});
  }

 private:
  std::shared_ptr<svc::CertificateService> s_;
};

class Wrapper final : public AccessWrapper {
 public:
  explicit Wrapper(std::shared_ptr<svc::AccessClient> c) : c_(std::move(c)) {}
  std::shared_ptr<CertificateServiceWrapper> GetCertificateService() override {
    return std::make_shared<Certificates>(c_->GetCertificateService());
  }
  std::shared_ptr<TokenServiceWrapper> GetTokenService() override {
    return std::make_shared<TokenService>(c_->GetTokenService());
  }
  std::shared_ptr<svc::PlatformConfigService> NewPlatformConfigurationService() override {
    return c_->NewPlatformConfigService();
  }

 private:
  std::shared_ptr<svc::AccessClient> c_;
};

}  // namespace

std::shared_ptr<AccessWrapper> NewAccessWrapper(std::shared_ptr<accessclient::service::AccessClient> client) {
  return std::make_shared<Wrapper>(std::move(client));
}

}  // namespace zv::p2p::common::accesswrapper
