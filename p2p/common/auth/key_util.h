// Join keys and join tokens as the tracker makes and checks them. Pure
// functions apart from the random source; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accessclient/utils/jointoken/jointoken.h"
#include "platform/core/result.h"

namespace zv::p2p::common::keyutil {

// The claims of the token with which a peer asks for its certificate. Each
// is left out of the JSON when zero or empty; no time claim is checked.
struct CertificateClaims {
  std::int64_t ExpiresAt = 0;   // "exp"
  std::int64_t IssuedAt = 0;    // "iat"
  std::string PublicKey;        // "public_key": standard Base64
  std::string SubjectIpOrDns;   // "subject_ip_or_dns"

  nlohmann::ordered_json ToJson() const;
  // Reads the four claims; a claim of another JSON type is an error.
  static zv::Result<CertificateClaims> FromJson(const nlohmann::json& claims);
};

// 16 bytes of the system's cryptographic random source as 32 lower-case hex
// digits. A failing random source ends the process with "failed to generate
// test key": a shorter or predictable key is never returned.
std::string GenerateJoinKey();

// PKCS#7 padding to a block of 32 bytes: 32 - (len % 32) bytes of that value
// (a whole block of 32s when the length is a multiple of 32, empty included).
std::string Pkcs7(std::string_view key);

// Refuses a join token whose "exp" (milliseconds since the epoch) is not
// after `now_millis`: "token expires at %d but verification faild at %d".
zv::Status VerifyNotOutOfDate(const accessclient::utils::jointoken::JoinClaims& claims, std::int64_t now_millis);
// The same at the present time.
zv::Status VerifyNotOutOfDate(const accessclient::utils::jointoken::JoinClaims& claims);

}  // namespace zv::p2p::common::keyutil
