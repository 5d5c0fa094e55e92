// The credentials of the access client: the base URLs of the repository
// server and of the access service, the service admin token and the table of
// REST endpoints built from the URLs.
//
// Two kinds exist: AccessCredentials address the access service at its own
// URL; BinMgrCredentials reach it through the repository server under
// "/api/access" (and have no certificate-signing endpoint). The record is
// safe to share between threads; the join replaces it as a whole.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "accessclient/common/common.h"
#include "accessclient/utils/xhttp/xhttp.h"

namespace zv::accessclient::utils::credentials {

class AuthProviderCredentials {
 public:
  enum class Kind { kAccess, kBinMgr };

  AuthProviderCredentials(Kind kind, std::string url, std::string access_url, std::string admin_token);

  Kind kind() const { return kind_; }
  std::string GetAccessUrl() const;
  // Where the access service's own paths start: the access URL, or the
  // repository server's URL and "/api/access" for BinMgrCredentials.
  std::string AccessBase() const;
  std::string GetBinMgrUrl() const;
  std::string GetAdminToken() const;
  void SetAdminToken(std::string token);
  // The URL of an endpoint; "" for one the table does not hold.
  std::string GetFullUrl(common::EndPointsType endpoint) const;
  // Replaces both base URLs and rebuilds the endpoint table.
  void SetUrl(std::string url, std::string access_url);
  void InitEndPointsMap();

  // Sets "Authorization" to "Bearer " and the admin token, but only when
  // `target_url` lies under the access service's base URL or the repository
  // server's: the token never goes to an address a caller or an outside
  // answer named. Returns whether the header was set.
  bool SetAuthHeader(xhttp::Headers& headers, std::string_view target_url) const;
  // True when `headers` carry this record's (non-empty) admin token.
  bool CarriesAdminToken(const xhttp::Headers& headers) const;
  // "Authorization": "Basic " and the Base64 of user ":" password.
  static void SetBasicHeader(xhttp::Headers& headers, std::string_view user, std::string_view password);

  // A built HTTP client (dial time-out 60 s; the proxy client when enabled).
  std::shared_ptr<xhttp::HTTPClient> GetHttpClient() const;
  // Chooses the proxy client and installs the process-wide proxy source.
  void SetProxy(bool enabled, xhttp::ProxyConfigFunc config);

 private:
  std::string AccessBaseLocked() const;

  const Kind kind_;
  mutable std::mutex mu_;
  std::string service_admin_token_;
  std::string url_;
  std::string access_url_;
  bool proxy_enabled_ = false;
  std::map<common::EndPointsType, std::string> end_points_;
};

using CredentialsPtr = std::shared_ptr<AuthProviderCredentials>;

// AccessCredentials when `access_url` is not empty, else BinMgrCredentials;
// the endpoint table is built.
CredentialsPtr NewCredentialsService(std::string url, std::string access_url, std::string admin_token);

// Where services read the credentials current at each call (after a rejoin
// that is the new record).
using CredentialsSource = std::function<CredentialsPtr()>;

// True when `url` is `base` or lies below it ("base/...", "base?...").
bool UrlUnder(std::string_view url, std::string_view base);

}  // namespace zv::accessclient::utils::credentials
