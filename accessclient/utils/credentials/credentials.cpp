#include "accessclient/utils/credentials/credentials.h"

#include "platform/jws/base64.h"

namespace zv::accessclient::utils::credentials {

using namespace common;

AuthProviderCredentials::AuthProviderCredentials(Kind kind, std::string url, std::string access_url,
                                                 std::string admin_token)
    : kind_(kind), service_admin_token_(std::move(admin_token)), url_(std::move(url)), access_url_(std::move(access_url)) {
  InitEndPointsMap();
}

std::string AuthProviderCredentials::GetAccessUrl() const {
  std::lock_guard lock(mu_);
  return kind_ == Kind::kAccess ? access_url_ : std::string();
}

std::string AuthProviderCredentials::GetBinMgrUrl() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string AuthProviderCredentials::GetAdminToken() const {
  std::lock_guard lock(mu_);
  return service_admin_token_;
}

void AuthProviderCredentials::SetAdminToken(std::string token) {
  std::lock_guard lock(mu_);
  service_admin_token_ = std::move(token);
}

std::string AuthProviderCredentials::GetFullUrl(EndPointsType endpoint) const {
  std::lock_guard lock(mu_);
  auto it = end_points_.find(endpoint);
  return it == end_points_.end() ? std::string() : it->second;
}

void AuthProviderCredentials::SetUrl(std::string url, std::string access_url) {
  {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
    access_url_ = std::move(access_url);
  }
  InitEndPointsMap();
}

std::string AuthProviderCredentials::AccessBase() const {
  std::lock_guard lock(mu_);
  return AccessBaseLocked();
}

std::string AuthProviderCredentials::AccessBaseLocked() const {
  return kind_ == Kind::kAccess ? access_url_ : url_ + "/api/access";
}

void AuthProviderCredentials::InitEndPointsMap() {
  std::lock_guard lock(mu_);
  const std::string access = AccessBaseLocked();
  end_points_ = {
      {kOpenIdAuth, url_ + "/api/system/gateway/openid/auth/"},
      {kLogin, url_ + "/api/security/auth/login"},
      {kAdminToken, url_ + "/api/security/access/admin/token"},
      {kOpenIdInfo, url_ + "/api/system/gateway/openid/info/"},
      {kBinMgrGroups, url_ + "/api/security/groups"},
      {kBinMgrServiceId, url_ + "/api/system/service_id"},
      {kOAuthToken, access + "/api/v1/oauth/token"},
      {kVerify, access + "/api/v1/auth/verify"},
      {kRevoke, access + "/api/v1/oauth/token/revoke"},
      {kRootCert, access + "/api/v1/cert/root"},
      {kUsers, access + "/api/v1/users"},
      {kPermissions, access + "/api/v1/permissions"},
      {kImportEntities, access + "/api/v1/import/entities"},
      {kRegistry, access + "/api/v1/registry"},
      {kJoin, access + "/api/v1/registry/join"},
      {kGroups, access + "/api/v1/groups"},
      {kPing, access + "/api/v1/system/ping"},
      {kConnectionInfo, access + "/api/v1/system/connection_info"},
      {kRootCa, access + "/api/v1/cert/ca"},
  };
  if (kind_ == Kind::kAccess) end_points_[kCertificateSign] = access + "/api/v1/registry/certificate/sign";
}

bool UrlUnder(std::string_view url, std::string_view base) {
  if (base.empty() || url.substr(0, base.size()) != base) return false;
  if (url.size() == base.size()) return true;
  const char next = url[base.size()];
  return base.back() == '/' || next == '/' || next == '?' || next == '#';
}

bool AuthProviderCredentials::SetAuthHeader(xhttp::Headers& headers, std::string_view target_url) const {
  std::string token;
  {
    std::lock_guard lock(mu_);
    if (!UrlUnder(target_url, AccessBaseLocked()) && !UrlUnder(target_url, url_)) return false;
    token = service_admin_token_;
  }
  headers.Set("Authorization", "Bearer " + token);
  return true;
}

bool AuthProviderCredentials::CarriesAdminToken(const xhttp::Headers& headers) const {
  const std::string token = GetAdminToken();
  return !token.empty() && headers.Get("Authorization") == "Bearer " + token;
}

void AuthProviderCredentials::SetBasicHeader(xhttp::Headers& headers, std::string_view user,
                                             std::string_view password) {
  std::string pair(user);
  pair += ':';
  pair += password;
  headers.Set("Authorization", "Basic " + platform::jws::Base64StdEncode(pair));
}

std::shared_ptr<xhttp::HTTPClient> AuthProviderCredentials::GetHttpClient() const {
  bool proxy;
  {
    std::lock_guard lock(mu_);
    proxy = proxy_enabled_;
  }
  auto builder = xhttp::NewBuilder();
  builder->CustomDialTimeout(60);
  if (proxy) builder->Proxy(true);
  return builder->Build();
}

void AuthProviderCredentials::SetProxy(bool enabled, xhttp::ProxyConfigFunc config) {
  {
    std::lock_guard lock(mu_);
    proxy_enabled_ = enabled;
  }
  xhttp::SetProxyConfigFunc(std::move(config));
}

CredentialsPtr NewCredentialsService(std::string url, std::string access_url, std::string admin_token) {
  const auto kind = access_url.empty() ? AuthProviderCredentials::Kind::kBinMgr : AuthProviderCredentials::Kind::kAccess;
  return std::make_shared<AuthProviderCredentials>(kind, std::move(url), std::move(access_url), std::move(admin_token));
}

}  // namespace zv::accessclient::utils::credentials
