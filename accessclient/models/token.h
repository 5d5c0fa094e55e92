// JSON records of token creation, revocation, the join and the shared
// configuration of the access service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accessclient/models/json_codec.h"

namespace zv::accessclient::models {

// A list of texts whose JSON form is one string: the values joined with
// single blanks. Reading splits at every single blank, so "" gives one
// empty value and two blanks in a row an empty value between them.
class TokenValues : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;

  // The values joined with single blanks.
  std::string GetScopesString() const;
  // Replaces the values with `text` split at every single blank.
  void UnmarshalString(std::string_view text);
};

struct TokenRequest {
  std::string GrantType{};
  std::string UserName{};
  std::optional<TokenValues> Scope{};
  std::string RefreshToken{};
  bool Refreshable = false;
  std::int64_t ExpiresIn = 0;  // seconds
  std::string Payload{};
  std::optional<TokenValues> Audience{};
};

struct TokenResponse {
  std::string TokenValue{};
  std::string RefreshToken{};
  std::int64_t ExpiresIn = 0;  // seconds
  std::optional<TokenValues> Scope{};
  std::string TokenType{};
};

struct AdminTokenRequest {
  std::string ServiceId{};  // text form of a service id
};

// Note the mixed key styles of the answer: "tokenValue" beside "token_type".
struct AdminTokenResponse {
  std::string TokenValue{};
  std::string TokenType{};
};

struct RevokeResponse {
  std::string Code{};
  std::string Message{};
  std::string Detail{};
};

struct TokenAuthRequest {
  std::string Token{};
};

struct JoinResponse {
  std::string Token{};  // the service admin token
};

struct SharedConfig {
  std::int64_t TokenRevocableExpiryThresholdSeconds = 0;
};

namespace json_internal {

template <>
struct Codec<TokenValues> {
  static std::string_view TypeName() { return "models.TokenValues"; }
  static bool IsZero(const TokenValues& v) { return v.empty(); }
  static ordered_json Encode(const TokenValues& v) { return v.GetScopesString(); }
  static void Decode(const ordered_json& j, TokenValues& v, DecodeState& st) {
    if (j.is_null()) return;
    if (!j.is_string()) return TypeError(st, j, TypeName());
    v.UnmarshalString(j.get_ref<const std::string&>());
  }
};

}  // namespace json_internal

template <>
struct JsonSchema<TokenRequest> {
  static constexpr std::string_view kName = "TokenRequest";
  static constexpr auto Fields() {
    using T = TokenRequest;
    return std::make_tuple(Field("grant_type", &T::GrantType), OmitEmpty("username", &T::UserName),
                           OmitEmpty("scope", &T::Scope), OmitEmpty("refresh_token", &T::RefreshToken),
                           Field("refreshable", &T::Refreshable), OmitEmpty("expires_in", &T::ExpiresIn),
                           OmitEmpty("payload", &T::Payload), OmitEmpty("audience", &T::Audience));
  }
};

template <>
struct JsonSchema<TokenResponse> {
  static constexpr std::string_view kName = "TokenResponse";
  static constexpr auto Fields() {
    using T = TokenResponse;
    return std::make_tuple(Field("access_token", &T::TokenValue), OmitEmpty("refresh_token", &T::RefreshToken),
                           Field("expires_in", &T::ExpiresIn), Field("scope", &T::Scope),
                           Field("token_type", &T::TokenType));
  }
};

template <>
struct JsonSchema<AdminTokenRequest> {
  static constexpr std::string_view kName = "AdminTokenRequest";
  static constexpr auto Fields() { return std::make_tuple(Field("service_id", &AdminTokenRequest::ServiceId)); }
};

template <>
struct JsonSchema<AdminTokenResponse> {
  static constexpr std::string_view kName = "AdminTokenResponse";
  static constexpr auto Fields() {
    return std::make_tuple(Field("tokenValue", &AdminTokenResponse::TokenValue),
                           Field("token_type", &AdminTokenResponse::TokenType));
  }
};

template <>
struct JsonSchema<RevokeResponse> {
  static constexpr std::string_view kName = "RevokeResponse";
  static constexpr auto Fields() {
    return std::make_tuple(Field("code", &RevokeResponse::Code), Field("message", &RevokeResponse::Message),
                           Field("detail", &RevokeResponse::Detail));
  }
};

template <>
struct JsonSchema<TokenAuthRequest> {
  static constexpr std::string_view kName = "TokenAuthRequest";
  static constexpr auto Fields() { return std::make_tuple(Field("token", &TokenAuthRequest::Token)); }
};

template <>
struct JsonSchema<JoinResponse> {
  static constexpr std::string_view kName = "JoinResponse";
  static constexpr auto Fields() { return std::make_tuple(Field("token", &JoinResponse::Token)); }
};

template <>
struct JsonSchema<SharedConfig> {
  static constexpr std::string_view kName = "SharedConfig";
  static constexpr auto Fields() {
    return std::make_tuple(Field("token_minimum_revocable_expiry", &SharedConfig::TokenRevocableExpiryThresholdSeconds));
  }
};

}  // namespace zv::accessclient::models
