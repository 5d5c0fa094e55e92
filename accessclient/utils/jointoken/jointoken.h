// The join token with which a service proves that it belongs to the
// platform: its claims, signed with HS256 under the join key's signing key
// and named by the join key's id (joinkey/).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/jws/jws.h"

namespace zv::accessclient::utils::jointoken {

// The claims of a service's join token, written in this order; empty texts
// and zeros are left out.
struct JoinClaims {
  std::int64_t ExpiresAt = 0;  // "exp": IssuedAt + 180000
  std::string Id{};            // "jti": the node id
  std::int64_t IssuedAt = 0;   // "iat": milliseconds since the Unix epoch
  std::string Issuer{};        // "iss": the node id
  std::string NodeId{};        // "node_id"
  std::string ServiceId{};     // "service_id": type "@" instance id

  nlohmann::ordered_json ToJson() const;
};

// The join claims of a service at `now_millis`, valid for 180 s.
JoinClaims NewJoinClaims(std::string_view node_id, std::string_view service_id, std::int64_t now_millis);

// A join token: `claims` signed with HS256 under the padded join key, with
// the header {"alg":"HS256","kid":<key id>,"typ":"JWT"}. Fails with the
// hexadecimal decoder's error.
Result<std::string> SignJoinToken(const nlohmann::ordered_json& claims, std::string_view join_key_hex);

// Parses a token signed like a join token and checks its HS256 signature
// under the padded join key; any other algorithm is refused. The header's
// "kid" and the claims are left to the caller.
Result<platform::jws::Token> VerifyJoinToken(std::string_view token, std::string_view join_key_hex);

}  // namespace zv::accessclient::utils::jointoken
