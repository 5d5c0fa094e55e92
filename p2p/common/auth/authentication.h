// The checks of incoming p2p calls: a peer's work token under "system-auth",
// an end user's path token under "user-auth", and administrator tokens taken
// from elsewhere. Every refusal is an UnauthorizedError. Nothing is cached:
// each check asks the token service. Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "accessclient/models/service_id.h"
#include "commons/log/logger.h"
#include "p2p/common/auth/access_wrapper.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::p2p::common::authentication {

inline constexpr std::string_view kSystemAuthKey = "system-auth";
inline constexpr std::string_view kUserAuthKey = "user-auth";

class CommonAuthService {
 public:
  virtual ~CommonAuthService() = default;
  // Accepts when the "user-auth" token verifies for "zvdp" and its scope
  // names the SHA-1 (lower-case hex) of `path`.
  virtual zv::Status AssertDownloadPathMatchToken(const zv::Context& ctx, const std::string& path) = 0;
  // Accepts when the "system-auth" token verifies for "zvrp", carries the
  // work token's scope "api:*" and its subject names `peer_url` (see
  // WorkTokenPeer).
  virtual zv::Status AssertPeerSystemToken(const zv::Context& ctx, const std::string& peer_url) = 0;
  // Accepts `token` when it verifies for `required` and is an administrator's.
  virtual zv::Status AssertToken(const zv::Context& ctx, const std::string& token,
                                 const accessclient::models::ServiceId& required) = 0;
};

// The peer URL that a work token's subject names: "<url>", "peer/<url>"
// or, as the access service writes it, "<issuer>/users/peer/<url>"; none
// for any other user's subject ("<issuer>/users/<name>").
std::optional<std::string_view> WorkTokenPeer(std::string_view subject);

// `logger` is the one named "auth_client".
std::shared_ptr<CommonAuthService> NewAuthService(std::shared_ptr<accesswrapper::AccessWrapper> access,
                                                  std::shared_ptr<zv::commons::log::Logger> logger);

// The first value under `key` (lower-cased) of the call's incoming metadata.
zv::Result<std::string> ExtractTokenFromContext(const zv::Context& ctx, std::string_view key);

// 40 lower-case hex digits of the SHA-1 of `text`.
std::string Sha1Hex(std::string_view text);

}  // namespace zv::p2p::common::authentication
