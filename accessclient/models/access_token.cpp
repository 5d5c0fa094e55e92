#include "accessclient/models/access_token.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

#include "platform/strings/strings.h"

namespace zv::accessclient::models {
namespace {

// The integer part of a double, kept within int64.
std::int64_t Truncate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return INT64_MAX;
  if (v <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::optional<std::int64_t> IntegerPart(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return Truncate(v.get<double>());
  return std::nullopt;
}

std::int64_t NumberClaim(const AccessClaims& claims, const char* name) {
  if (!claims.is_object()) return 0;
  const auto it = claims.find(name);
  if (it == claims.end()) return 0;
  return IntegerPart(*it).value_or(0);
}

namespace {

// A time claim as the checks read it: a number, or a number kept as text
// (0 when the text is not one); nullopt when absent or of another kind.
std::optional<std::int64_t> TimeClaim(const AccessClaims& claims, const char* name) {
  if (!claims.is_object()) return std::nullopt;
  const auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (auto n = IntegerPart(*it)) return n;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return Truncate(v);
  }
  return std::nullopt;
}

std::string TextClaim(const AccessClaims& claims, const char* name) {
  if (!claims.is_object()) return {};
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

bool VerifyExpiresAt(const AccessClaims& claims, std::int64_t now, bool required) {
  const auto exp = TimeClaim(claims, "exp");
  if (!exp || *exp == 0) return !required;
  return now <= *exp;
}

bool VerifyNotBefore(const AccessClaims& claims, std::int64_t now, bool required) {
  const auto nbf = TimeClaim(claims, "nbf");
  if (!nbf || *nbf == 0) return !required;
  return now >= *nbf;
}

Status ValidAt(const AccessClaims& claims, std::int64_t now) {
  auto detail = std::make_shared<ValidationError>();
  if (!VerifyExpiresAt(claims, now, false)) {
    detail->Errors |= kValidationErrorExpired;
    detail->Inner = "Token is expired";
  }
  if (!VerifyNotBefore(claims, now, false)) {
    detail->Errors |= kValidationErrorNotValidYet;
    detail->Inner = "Token is not valid yet";
  }
  if (detail->NoErrors()) return Ok();
  return Fail(Error(detail->Inner, ErrorKind::kInvalidArgument).WithDetail(detail));
}

Status Valid(const AccessClaims& claims) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return ValidAt(claims, now);
}

std::string JwtAccessToken::GetSubject() const { return TextClaim(ClaimsSet, "sub"); }
std::string JwtAccessToken::GetScope() const { return TextClaim(ClaimsSet, "scp"); }
std::string JwtAccessToken::GetIssuer() const { return TextClaim(ClaimsSet, "iss"); }
std::string JwtAccessToken::GetTokenId() const { return TextClaim(ClaimsSet, "jti"); }
std::string JwtAccessToken::GetExtension() const { return TextClaim(ClaimsSet, "ext"); }
std::int64_t JwtAccessToken::GetExpiry() const { return NumberClaim(ClaimsSet, "exp"); }
std::int64_t JwtAccessToken::GetIssuedAt() const { return NumberClaim(ClaimsSet, "iat"); }

std::vector<std::string> AudienceOf(const AccessClaims& claims) {
  std::vector<std::string> out;
  if (!claims.is_object()) return out;
  const auto it = claims.find("aud");
  if (it == claims.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

std::vector<std::string> JwtAccessToken::GetAudience() const { return AudienceOf(ClaimsSet); }

namespace {

bool EntryMatches(std::string_view entry, std::string_view type, std::string_view instance) {
  entry = platform::strings::TrimSpace(entry);
  if (entry == "*") return true;
  const auto at = entry.find('@');
  if (at == std::string_view::npos || entry.find('@', at + 1) != std::string_view::npos) return false;
  const auto t = entry.substr(0, at), i = entry.substr(at + 1);
  return (t == "*" || t == type) && (i == "*" || i == instance);
}

}  // namespace

bool AudienceMatches(const AccessClaims& claims, std::string_view type, std::string_view instance) {
  if (type.empty() || instance.empty()) return false;
  for (const auto& entry : AudienceOf(claims)) {
    if (EntryMatches(entry, type, instance)) return true;
  }
  return false;
}

Result<JwtAccessToken> NewAccessToken(const platform::jws::Token* token) {
  if (token == nullptr) return Fail(Error("cant create JwtAccessToken for empty token", ErrorKind::kInvalidArgument));
  if (!token->claims.is_object()) {
    return Fail(Error("the received token claims are not of type Access Claims", ErrorKind::kInvalidArgument));
  }
  JwtAccessToken out;
  out.ClaimsSet = token->claims;
  out.SignedJwt = token->signature_part;
  out.TokenValue = token->raw;
  out.JwsHeader = token->header;
  return out;
}

}  // namespace zv::accessclient::models
