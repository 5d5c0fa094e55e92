// The platform's join key as used to sign join tokens: its key id (the
// "kid" of the token header) and its signing key (the decoded key padded to
// a multiple of 32 bytes), and the join token itself.
//
// Pure functions (apart from the clock where named), safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/jws/jws.h"

namespace zv::accessclient::utils::joinkey {

// The first 6 lower-case hexadecimal digits of the SHA-256 of the decoded
// key, or the hexadecimal decoder's error unchanged.
Result<std::string> GetKeyId(std::string_view join_key_hex);

// The decoded key padded to a multiple of 32 bytes (hexDecodeAndPad with a
// minimum size of 32), or the hexadecimal decoder's error.
Result<std::string> GetSigningKey(std::string_view join_key_hex);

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

namespace internal {

// The hexadecimal text decoded and padded by pkcs7 to a multiple of `minSize`.
Result<std::string> hexDecodeAndPad(std::string_view hexEncodedKey, std::size_t minSize);

// `key` with n bytes of value n appended, n = (blockSize - len % blockSize)
// % blockSize, or blockSize for an empty key. Unlike published PKCS #7, a key
// whose length is already a non-zero multiple of the block gets nothing.
// `blockSize` must be 1 to 255.
std::string pkcs7(std::string key, std::size_t blockSize);

}  // namespace internal

}  // namespace zv::accessclient::utils::joinkey
