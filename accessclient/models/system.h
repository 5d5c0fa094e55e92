// JSON records of single sign-on, certificate signing and connection
// information, and the settings records the transport asks the program for.
#pragma once

#include <cstdint>
#include <string>

#include "accessclient/models/json_codec.h"

namespace zv::accessclient::models {

struct AccessSsoInfoResponse {
  bool Enabled = false;
  std::string LoginUrl{};
  std::string UserInfoUrl{};
  std::string LogoutUrl{};
  std::string TokenUrl{};
};

struct AccessSsoExchangeResponse {
  std::string IdToken{};
  std::string AccessToken{};
  std::string TokenType{};
  std::int64_t ExpiresIn = 0;  // seconds
};

struct SignCertificateRequest {
  std::string PublicKey{};
  std::string SubjectIpOrDns{};
};

struct SignCertificateResponse {
  std::string SignedCertificate{};
};

struct ConnectionInfo {
  std::string GrpcInfo{};
};

// The proxy through which the transport sends its requests.
struct ProxyConfig {
  bool Enable = false;
  std::string Key{};
  std::string Host{};
  int Port = 0;
  std::string User{};
  std::string Password{};
};

// Name, version and revision of the calling program.
struct ServiceVersion {
  std::string Name{};
  std::string Version{};
  std::string Revision{};

  // Name "/" Version " " Revision, nothing added.
  std::string GetFormattedUserAgent() const { return Name + "/" + Version + " " + Revision; }
};

template <>
struct JsonSchema<AccessSsoInfoResponse> {
  static constexpr std::string_view kName = "AccessSsoInfoResponse";
  static constexpr auto Fields() {
    using T = AccessSsoInfoResponse;
    return std::make_tuple(OmitEmpty("enabled", &T::Enabled), OmitEmpty("login_url", &T::LoginUrl),
                           OmitEmpty("userinfo_url", &T::UserInfoUrl), OmitEmpty("logout_url", &T::LogoutUrl),
                           OmitEmpty("token_url", &T::TokenUrl));
  }
};

template <>
struct JsonSchema<AccessSsoExchangeResponse> {
  static constexpr std::string_view kName = "AccessSsoExchangeResponse";
  static constexpr auto Fields() {
    using T = AccessSsoExchangeResponse;
    return std::make_tuple(OmitEmpty("id_token", &T::IdToken), OmitEmpty("access_token", &T::AccessToken),
                           OmitEmpty("token_type", &T::TokenType), OmitEmpty("expires_in", &T::ExpiresIn));
  }
};

template <>
struct JsonSchema<SignCertificateRequest> {
  static constexpr std::string_view kName = "SignCertificateRequest";
  static constexpr auto Fields() {
    return std::make_tuple(Field("public_key", &SignCertificateRequest::PublicKey),
                           Field("subject_ip_or_dns", &SignCertificateRequest::SubjectIpOrDns));
  }
};

template <>
struct JsonSchema<SignCertificateResponse> {
  static constexpr std::string_view kName = "SignCertificateResponse";
  static constexpr auto Fields() {
    return std::make_tuple(Field("signed_certificate", &SignCertificateResponse::SignedCertificate));
  }
};

template <>
struct JsonSchema<ConnectionInfo> {
  static constexpr std::string_view kName = "ConnectionInfo";
  static constexpr auto Fields() { return std::make_tuple(Field("grpc_info", &ConnectionInfo::GrpcInfo)); }
};

template <>
struct JsonSchema<ProxyConfig> {
  static constexpr std::string_view kName = "ProxyConfig";
  static constexpr auto Fields() {
    using T = ProxyConfig;
    return std::make_tuple(Field("enable", &T::Enable), OmitEmpty("key", &T::Key), OmitEmpty("host", &T::Host),
                           OmitEmpty("port", &T::Port), OmitEmpty("user", &T::User),
                           OmitEmpty("password", &T::Password));
  }
};

}  // namespace zv::accessclient::models
