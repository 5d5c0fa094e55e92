// The view of the access client that the p2p code uses: its token service,
// its certificate service and new platform-configuration services. The
// interfaces let tests stand in for the access service. Implementations are
// safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accessclient/models/access_token.h"
#include "accessclient/models/service_id.h"
#include "accessclient/models/system.h"
#include "accessclient/models/token.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::service {
class AccessClient;
class CertificateService;
class PlatformConfigService;
}  // namespace zv::accessclient::service

namespace zv::p2p::common::accesswrapper {

class TokenServiceWrapper {
 public:
  virtual ~TokenServiceWrapper() = default;
  virtual zv::Result<accessclient::models::TokenResponse> CreateToken(const zv::Context& ctx,
                                                                      const accessclient::models::TokenRequest& req) = 0;
  virtual zv::Result<bool> IsAdminToken(const zv::Context& ctx, const accessclient::models::VerifyResult& result) = 0;
  virtual zv::Result<accessclient::models::JwtAccessToken> ParseToken(const zv::Context& ctx,
                                                                      std::string_view token) = 0;
  // Fails only when verification could not be attempted; findings about the
  // token are the result's VerificationError.
  virtual zv::Result<accessclient::models::VerifyResult> VerifyToken(const zv::Context& ctx, std::string_view token,
                                                                     const accessclient::models::ServiceId& id) = 0;
};

// The access service's root CA: standard Base64 of its DER bytes.
class RootCaSource {
 public:
  virtual ~RootCaSource() = default;
  virtual zv::Result<std::string> FindRootCA(const zv::Context& ctx) = 0;
};

// The access service's certificate authority.
class CertificateServiceWrapper : public RootCaSource {
 public:
  // Signs `public_key` (standard Base64) for `subject_ip_or_dns`; the answer
  // holds the certificate as standard Base64 of its PEM.
  virtual zv::Result<accessclient::models::SignCertificateResponse> CreateSignedCertificate(
      const zv::Context& ctx, const std::string& public_key, const std::string& subject_ip_or_dns) = 0;
};

class AccessWrapper {
 public:
  virtual ~AccessWrapper() = default;
  virtual std::shared_ptr<CertificateServiceWrapper> GetCertificateService() = 0;
  virtual std::shared_ptr<TokenServiceWrapper> GetTokenService() = 0;
  // A new service on every call.
  virtual std::shared_ptr<accessclient::service::PlatformConfigService> NewPlatformConfigurationService() = 0;
};

// Forwards to `client`.
std::shared_ptr<AccessWrapper> NewAccessWrapper(std::shared_ptr<accessclient::service::AccessClient> client);

}  // namespace zv::p2p::common::accesswrapper
