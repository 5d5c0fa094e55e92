// A parsed access token with its claim getters and time checks, and the
// outcome of a token verification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/jws/jws.h"

namespace zv::accessclient::models {

// The claims of an access token: claim names to JSON values.
using AccessClaims = nlohmann::ordered_json;

// Flags of a ValidationError.
inline constexpr std::uint32_t kValidationErrorExpired = 1u << 4;
inline constexpr std::uint32_t kValidationErrorNotValidYet = 1u << 7;

// Why a token's time claims do not hold; found with Error::As.
struct ValidationError : ErrorDetail {
  std::uint32_t Errors = 0;  // kValidationError* flags
  std::string Inner{};       // "Token is expired", "Token is not valid yet"

  // True when no flag is set.
  bool NoErrors() const { return Errors == 0; }
};

// The integer part of a JSON number, saturated to the int64 range (a claim
// of 2^63 or more reads as INT64_MAX, never as a time in the past);
// nullopt for other values.
std::optional<std::int64_t> IntegerPart(const nlohmann::ordered_json& v);

// The IntegerPart of the claim `name`; 0 when it is absent or not a number.
std::int64_t NumberClaim(const AccessClaims& claims, const char* name);

// Claim time checks at `now` (seconds since the Unix epoch). A claim that is
// absent, 0, or neither a JSON number nor a number in decimal text passes
// unless `required`; a number's integer part counts, a text that does not
// parse counts as 0. exp holds while now <= exp; nbf while now >= nbf.
bool VerifyExpiresAt(const AccessClaims& claims, std::int64_t now, bool required);
bool VerifyNotBefore(const AccessClaims& claims, std::int64_t now, bool required);

// exp and nbf checked at `now` (iat is not checked). The failure's text is
// the inner error ("Token is not valid yet" when both fail) and it carries a
// ValidationError with the flags.
Status ValidAt(const AccessClaims& claims, std::int64_t now);
// ValidAt with the current time.
Status Valid(const AccessClaims& claims);

class JwtAccessToken {
 public:
  AccessClaims ClaimsSet{};            // the decoded claims
  std::string SignedJwt{};             // the signature part, as received
  std::string TokenValue{};            // the whole token
  nlohmann::ordered_json JwsHeader{};  // the decoded header

  // Text claims; empty when absent or not text.
  std::string GetSubject() const;    // "sub"
  std::string GetScope() const;      // "scp"
  std::string GetIssuer() const;     // "iss"
  std::string GetTokenId() const;    // "jti"
  std::string GetExtension() const;  // "ext", a JSON document kept as text
  // The integer part of a number claim; 0 when absent or not a number.
  std::int64_t GetExpiry() const;    // "exp"
  std::int64_t GetIssuedAt() const;  // "iat"
  // "aud": one text as a list of one; an array's text elements in order
  // (others skipped); anything else an empty list.
  std::vector<std::string> GetAudience() const;

  Status Valid() const { return models::Valid(ClaimsSet); }
};

// A JwtAccessToken of a token read by the JWS layer: nullptr fails with
// "cant create JwtAccessToken for empty token", claims that are not a JSON
// object with "the received token claims are not of type Access Claims".
Result<JwtAccessToken> NewAccessToken(const platform::jws::Token* token);

// The "aud" claim: one text as a list of one; an array's text elements in
// order (others skipped); anything else an empty list.
std::vector<std::string> AudienceOf(const AccessClaims& claims);

// Whether the "aud" claim names the service `type`@`instance`: one entry,
// after trimming white space, is "*", or splits at "@" into exactly two
// parts each equal to its side or "*" (case-sensitive). A text claim is a
// list of one entry; an array's text members are the entries; anything else
// (or an empty type or instance) never matches. The client and the stand-in
// of the access service decide audiences alike through this.
bool AudienceMatches(const AccessClaims& claims, std::string_view type, std::string_view instance);

// The outcome of a verification: a token and no error, or an error.
struct VerifyResult {
  std::optional<JwtAccessToken> Token{};
  std::optional<Error> VerificationError{};

  bool IsValid() const { return !VerificationError.has_value(); }
  bool IsInvalid() const { return VerificationError.has_value(); }
};

}  // namespace zv::accessclient::models
