#include "accessclient/utils/jointoken/jointoken.h"

#include "accessclient/utils/joinkey/joinkey.h"

namespace zv::accessclient::utils::jointoken {

namespace {

constexpr std::int64_t kJoinTokenLifetimeMillis = 180000;

Result<platform::jws::Key> HmacKey(std::string_view join_key_hex) {
  auto secret = joinkey::GetSigningKey(join_key_hex);
  if (!secret) return Fail(secret.error());
  return platform::jws::Key::Hmac(std::move(*secret));
}

}  // namespace

nlohmann::ordered_json JoinClaims::ToJson() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (ExpiresAt != 0) out["exp"] = ExpiresAt;
  if (!Id.empty()) out["jti"] = Id;
  if (IssuedAt != 0) out["iat"] = IssuedAt;
  if (!Issuer.empty()) out["iss"] = Issuer;
  if (!NodeId.empty()) out["node_id"] = NodeId;
  if (!ServiceId.empty()) out["service_id"] = ServiceId;
  return out;
}

JoinClaims NewJoinClaims(std::string_view node_id, std::string_view service_id, std::int64_t now_millis) {
  JoinClaims c;
  c.ExpiresAt = now_millis + kJoinTokenLifetimeMillis;
  c.Id = std::string(node_id);
  c.IssuedAt = now_millis;
  c.Issuer = std::string(node_id);
  c.NodeId = std::string(node_id);
  c.ServiceId = std::string(service_id);
  return c;
}

Result<std::string> SignJoinToken(const nlohmann::ordered_json& claims, std::string_view join_key_hex) {
  auto key = HmacKey(join_key_hex);
  if (!key) return Fail(key.error());
  auto kid = joinkey::GetKeyId(join_key_hex);
  if (!kid) return Fail(kid.error());
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["alg"] = "HS256";
  header["kid"] = *kid;
  header["typ"] = "JWT";
  return platform::jws::Sign(header, claims, *key);
}

Result<platform::jws::Token> VerifyJoinToken(std::string_view token, std::string_view join_key_hex) {
  auto key = HmacKey(join_key_hex);
  if (!key) return Fail(key.error());
  return platform::jws::ParseAndVerify(token, *key, {platform::jws::Algorithm::kHS256});
}

}  // namespace zv::accessclient::utils::jointoken
