#include "p2p/common/auth/key_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "commons/crypto/primitives/encoding.h"
#include "platform/format/format.h"

namespace zv::p2p::common::keyutil {

nlohmann::ordered_json CertificateClaims::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (ExpiresAt != 0) j["exp"] = ExpiresAt;
  if (IssuedAt != 0) j["iat"] = IssuedAt;
  if (!PublicKey.empty()) j["public_key"] = PublicKey;
  if (!SubjectIpOrDns.empty()) j["subject_ip_or_dns"] = SubjectIpOrDns;
  return j;
}

zv::Result<CertificateClaims> CertificateClaims::FromJson(const nlohmann::json& claims) {
  if (!claims.is_object()) return zv::Fail(zv::Error("certificate claims are not a JSON object"));
  CertificateClaims c;
  for (auto [key, field] : {std::pair{"exp", &c.ExpiresAt}, std::pair{"iat", &c.IssuedAt}}) {
    auto it = claims.find(key);
    if (it == claims.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return zv::Fail(zv::Errorf("certificate claim %q is not an integer", key));
    *field = it->get<std::int64_t>();
  }
  for (auto [key, field] : {std::pair{"public_key", &c.PublicKey}, std::pair{"subject_ip_or_dns", &c.SubjectIpOrDns}}) {
    auto it = claims.find(key);
    if (it == claims.end() || it->is_null()) continue;
    if (!it->is_string()) return zv::Fail(zv::Errorf("certificate claim %q is not a string", key));
    *field = it->get<std::string>();
  }
  return c;
}

std::string GenerateJoinKey() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("failed to generate test key\n", stderr);
    std::abort();
  }
  return zv::commons::crypto::primitives::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string Pkcs7(std::string_view key) {
  const size_t n = 32 - key.size() % 32;
  std::string out(key);
  out.append(n, static_cast<char>(n));
  return out;
}

zv::Status VerifyNotOutOfDate(const accessclient::utils::jointoken::JoinClaims& claims, std::int64_t now_millis) {
  if (now_millis < claims.ExpiresAt) return zv::Ok();
  return zv::Fail(zv::Errorf("token expires at %d but verification faild at %d", claims.ExpiresAt, now_millis));
}

zv::Status VerifyNotOutOfDate(const accessclient::utils::jointoken::JoinClaims& claims) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return VerifyNotOutOfDate(claims, now.count());
}

}  // namespace zv::p2p::common::keyutil
