// The small JSON Web Tokens a peer signs with the join key: the join token,
// and the certificate and approve tokens. Pure functions; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"

namespace zv::p2p::client::service::keyutil {

// `claims` signed with HS256 under the join key decoded from hexadecimal and
// PKCS#7-padded to 32-byte blocks, as the tracker pads it; the header holds
// "alg", "kid" (the key id) and "typ" in that order. Fails with the
// decoder's error when the key is not hexadecimal.
zv::Result<std::string> CreateTokenWithSignedPayload(const nlohmann::ordered_json& claims,
                                                     std::string_view join_key_hex);

// The claims of a join token issued at `iat_millis` by `issuer`: "exp" one
// hour later, in milliseconds.
nlohmann::ordered_json JoinClaims(std::int64_t iat_millis, const std::string& issuer);

// Milliseconds since the epoch.
std::int64_t NowUtcMillis();

}  // namespace zv::p2p::client::service::keyutil
