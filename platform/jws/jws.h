// JSON Web Signatures in compact form (RFC 7515): "header.payload.signature",
// each part Base64url without padding, with JSON objects as header and
// payload (the claims of a JWT).
//
// Verification always names the algorithms the caller accepts: "none" is
// never accepted, an algorithm outside the caller's list is refused, and an
// algorithm is only ever used with its own key type (an HMAC algorithm never
// verifies with an RSA or EC key, whatever the list says), which closes the
// classic algorithm-confusion attacks.
//
// Free functions; all are safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/jws/keys.h"

namespace zv::platform::jws {

enum class Algorithm { kHS256, kHS384, kHS512, kRS256, kRS384, kRS512, kES256, kES384, kES512 };

using Algorithms = std::vector<Algorithm>;

// The "alg" text: "HS256"...
std::string_view AlgorithmName(Algorithm alg);
// The algorithm a name stands for; nullopt for "none" and unknown names.
std::optional<Algorithm> AlgorithmFromName(std::string_view name);
// The key type that an algorithm signs and verifies with.
KeyType KeyTypeOf(Algorithm alg);

// A token split into its parts, its header and claims decoded.
struct Token {
  nlohmann::ordered_json header;  // a JSON object, members in their order
  nlohmann::ordered_json claims;  // a JSON object, members in their order
  std::string raw;                // the whole compact token
  std::string signing_input;      // "header.payload" as received
  std::string signature_part;     // the third part as received (Base64url)
  std::string signature;          // the decoded signature bytes
};

// Failure classes, found with Error::Is on the errors below.
const Error& ErrTokenMalformed();           // not a compact JWS of two JSON objects
const Error& ErrTokenUnverifiable();        // algorithm refused or unfit for the key
const Error& ErrTokenSignatureInvalid();    // the signature does not match

// Splits and decodes a compact token without checking its signature. Fails
// (ErrTokenMalformed) unless it has exactly three parts, each valid Base64url
// without padding, with a header and claims that are JSON objects without
// repeated member names.
Result<Token> Parse(std::string_view compact);

// Checks the signature of a parsed token with `key`. Fails with
// ErrTokenUnverifiable when the header's "alg" is missing, "none", unknown,
// not in `allowed`, or unfit for the key (its type, or its EC curve), or when
// the header names critical extensions ("crit"), which none are understood;
// with ErrTokenSignatureInvalid when the signature does not match. A private
// RSA or EC key verifies with its public half.
Status VerifySignature(const Token& token, const Key& key, const Algorithms& allowed);

// Parse, then VerifySignature.
Result<Token> ParseAndVerify(std::string_view compact, const Key& key, const Algorithms& allowed);

// Signs `claims` under `header`, which must name in "alg" an algorithm fit
// for `key` (an HMAC secret, or an RSA or EC private key); both objects are
// written compactly with their members in their given order. Returns the
// compact token.
Result<std::string> Sign(const nlohmann::ordered_json& header, const nlohmann::ordered_json& claims, const Key& key);

// Sign with the header {"alg": alg, "typ": "JWT"}.
Result<std::string> Sign(Algorithm alg, const nlohmann::ordered_json& claims, const Key& key);

// The raw signature of `input` (for HMAC the MAC; for ECDSA the fixed-size
// r||s form of JWS). Exposed for tools and tests.
Result<std::string> SignBytes(Algorithm alg, std::string_view input, const Key& key);

}  // namespace zv::platform::jws
