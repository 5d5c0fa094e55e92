#include "p2p/client/service/key_util.h"

#include <chrono>

#include "accessclient/utils/joinkey/joinkey.h"
#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/auth/key_util.h"
#include "platform/jws/jws.h"

namespace zv::p2p::client::service::keyutil {

namespace {
// A join token stays good for an hour: a peer whose clock is a few seconds
// off the tracker's still joins.
constexpr std::int64_t kJoinTokenLifetimeMillis = 3600000;
}  // namespace

zv::Result<std::string> CreateTokenWithSignedPayload(const nlohmann::ordered_json& claims,
                                                     std::string_view join_key_hex) {
  auto raw = commons::crypto::primitives::HexDecode(join_key_hex);
  if (!raw) return zv::Fail(raw.error());
  auto kid = accessclient::utils::joinkey::GetKeyId(join_key_hex);
  if (!kid) return zv::Fail(kid.error());
  auto key = platform::jws::Key::Hmac(common::keyutil::Pkcs7(*raw));
  if (!key) return zv::Fail(key.error());
  nlohmann::ordered_json header;
  header["alg"] = "HS256";
  header["kid"] = *kid;
  header["typ"] = "JWT";
  return platform::jws::Sign(header, claims, *key);
}

nlohmann::ordered_json JoinClaims(std::int64_t iat_millis, const std::string& issuer) {
  nlohmann::ordered_json claims;
  claims["exp"] = iat_millis + kJoinTokenLifetimeMillis;
  claims["iat"] = iat_millis;
  if (!issuer.empty()) claims["iss"] = issuer;
  return claims;
}

std::int64_t NowUtcMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace zv::p2p::client::service::keyutil
