// The tracker's side of a peer's join and certificates. The tracker signs
// nothing itself: work tokens, certificate tokens and root-certificate
// tokens are access tokens the access service issues, and certificates are
// signed by its certificate authority. Stateless apart from the services
// they call; safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "p2p/common/auth/access_wrapper.h"
#include "p2p/common/config/config.h"
#include "p2p/tracker/config/config.h"
#include "p2p/tracker/service/ha_service.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::tracker::service {

class JoinService {
 public:
  virtual ~JoinService() = default;
  // An access token for "peer/" + `peer_url`: scope "api:*", 3600 s, audience
  // "zvrp@*".
  virtual zv::Result<std::string> CreatePeerWorkToken(const zv::Context& ctx, const std::string& peer_url) = 0;
  // Checks a peer's join token: an HMAC signature under the join key read
  // from the platform configuration at this call (PKCS#7-padded to 32-byte
  // blocks; its "kid" is not consulted), and "exp" (milliseconds) after
  // now. Returns the token's "iss", the peer's URL.
  virtual zv::Result<std::string> VerifyJoinRequest(const zv::Context& ctx, const std::string& join_token) = 0;
};

class CertificateService {
 public:
  virtual ~CertificateService() = default;
  // Has `public_key` signed for `subject` and wraps the certificate into a
  // 30 s access token for "peer/" + `subject`.
  virtual zv::Result<std::string> GenerateCertificate(const zv::Context& ctx, const std::string& public_key,
                                                      const std::string& subject) = 0;
  // The access service's root certificate inside a 30 s access token.
  virtual zv::Result<std::string> GetRootCertificate(const zv::Context& ctx) = 0;
};

// Milliseconds since the epoch; tests stand in for the clock.
using MillisClock = std::function<std::int64_t()>;

std::shared_ptr<JoinService> NewJoinService(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                                            std::shared_ptr<config::TrackerConfig> cfg,
                                            std::shared_ptr<common::accesswrapper::AccessWrapper> access,
                                            std::shared_ptr<HaService> ha, MillisClock now = nullptr);

std::shared_ptr<CertificateService> NewCertificateService(const zv::Context& ctx,
                                                          common::config::LoggerBearer& loggers,
                                                          std::shared_ptr<common::accesswrapper::AccessWrapper> access);

// The join key of the platform configuration, decoded and padded: the HMAC
// key of join, certificate and approve tokens. Fails when no key is set
// (empty or "null") or the key is not hexadecimal.
zv::Result<std::string> GetPaddedJoinKey(const zv::Context& ctx, HaService& ha);

}  // namespace zv::p2p::tracker::service
