#include "accessclient/service/services.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "accessclient/client/client.h"
#include "accessclient/clientbase/clientbase.h"
#include "accessclient/common/common.h"
#include "api/access/serviceregistry/topology.h"
#include "platform/format/format.h"
#include "platform/http/url.h"
#include "platform/jws/base64.h"

namespace zv::accessclient::service {

namespace {

using namespace common;
using utils::credentials::AuthProviderCredentials;
using utils::credentials::CredentialsPtr;
using utils::xhttp::Headers;
using clientbase::Base;

// Sends through the process-wide base client and decodes the answer.
template <class T, class Send>
Result<T> Call(Send&& send) {
  auto base = Base();
  if (!base) return Fail(base.error());
  auto body = send(**base);
  if (!body) return Fail(body.error());
  T out{};
  if (auto st = clientbase::DecodeInto(*body, out); !st) return Fail(st.error());
  return out;
}

Result<models::UserResponse> UserAuthAnswer(Result<std::string> body) {
  if (!body) return Fail(body.error());
  models::UserAuth auth;
  if (auto st = auth.Decode(*body); !st) return Fail(st.error());
  return auth.User;
}

Result<models::UserResponse> PostUserAuth(const zv::Context& ctx, const std::string& url, std::string body,
                                          const Headers& headers, const CredentialsPtr& creds) {
  auto base = Base();
  if (!base) return Fail(base.error());
  auto http = creds->GetHttpClient();
  return UserAuthAnswer((*base)->Create(ctx, url, "application/json", std::move(body), *http, headers));
}

Headers AdminHeaders(const CredentialsPtr& creds, const std::string& url, bool user_agent) {
  Headers h;
  if (user_agent) h.Set("User-Agent", kUserAgent);
  creds->SetAuthHeader(h, url);
  return h;
}

// Authenticates at the OpenID endpoint of `service_id`, as this service.
Result<models::UserResponse> PostOpenIdAuth(const zv::Context& ctx, const CredentialsPtr& creds,
                                            const std::string& service_id, std::string body) {
  const std::string url = creds->GetFullUrl(kOpenIdAuth) + service_id;
  return PostUserAuth(ctx, url, std::move(body), AdminHeaders(creds, url, false), creds);
}

// Authenticates at the legacy login endpoint, with the caller's Basic
// credentials.
Result<models::UserResponse> PostLogin(const zv::Context& ctx, const CredentialsPtr& creds, std::string body,
                                       const std::string& basic_user, const std::string& basic_password) {
  Headers h;
  AuthProviderCredentials::SetBasicHeader(h, basic_user, basic_password);
  return PostUserAuth(ctx, creds->GetFullUrl(kLogin), std::move(body), h, creds);
}

// A failed answer as the direct calls report it: the HTTP error for 400 and
// above, `text` for other statuses, carrying the answer either way.
zv::Error StatusFailure(const utils::xhttp::Response& r, std::string text) {
  return zv::Error(std::move(text)).WithDetail(std::make_shared<utils::xhttp::StatusError>(r));
}

}  // namespace

// --- authentication ---

Result<models::UserResponse> AccessAuthService::AccessAuthenticate(const zv::Context& ctx, const std::string& user,
                                                                   const std::string& password,
                                                                   const std::string& service_id) {
  return PostOpenIdAuth(ctx, creds_(), service_id, models::Marshal(models::BasicRequest{user, password}));
}

Result<models::UserResponse> AccessAuthService::AccessTokenAuthenticate(const zv::Context& ctx,
                                                                        const std::string& token,
                                                                        const std::string& service_id) {
  return PostOpenIdAuth(ctx, creds_(), service_id, models::Marshal(models::TokenAuthRequest{token}));
}

Result<models::UserResponse> AccessAuthService::AccessOldAuthenticate(const zv::Context& ctx, const std::string& user,
                                                                      const std::string& password,
                                                                      const std::string& basic_user,
                                                                      const std::string& basic_password,
                                                                      const std::string&) {
  return PostLogin(ctx, creds_(), models::Marshal(models::BasicRequest{user, password}), basic_user, basic_password);
}

Result<models::UserResponse> AccessAuthService::AccessOldTokenAuthenticate(const zv::Context& ctx,
                                                                           const std::string& token,
                                                                           const std::string& basic_user,
                                                                           const std::string& basic_password,
                                                                           const std::string&) {
  return PostLogin(ctx, creds_(), models::Marshal(models::TokenAuthRequest{token}), basic_user, basic_password);
}

// --- certificates ---

Result<models::SignCertificateResponse> CertificateService::CreateSignedCertificate(
    const zv::Context& ctx, const models::SignCertificateRequest& req) {
  auto creds = creds_();
  if (creds->GetAdminToken().empty()) return Fail(zv::Error("access client missing admin token"));
  const std::string url = creds->GetFullUrl(kCertificateSign);
  auto res = Call<models::SignCertificateResponse>([&](clientbase::ClientBase& base) {
    auto http = creds->GetHttpClient();
    return base.Create(ctx, url, "application/json", models::Marshal(req), *http, AdminHeaders(creds, url, false));
  });
  if (!res) return Fail(zv::Errorf("sign certificate request failed %w", res.error()));
  return res;
}

Result<std::string> CertificateService::FindRootCA(const zv::Context& ctx) {
  auto creds = creds_();
  auto base = Base();
  if (!base) return Fail(base.error());
  auto http = creds->GetHttpClient();
  auto body = (*base)->Find(ctx, creds->GetFullUrl(kRootCa), *http, {});
  if (!body) return Fail(body.error());
  return clientbase::DecodeText(*body);
}

Result<std::pair<std::string, std::string>> CertificateService::GenerateTlsKeyPair() {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  if (raw == nullptr) return Fail(zv::Error("generating rsa key failed openssl: RSA key generation failed"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  auto der = [](auto encode, EVP_PKEY* k) -> std::string {
    unsigned char* out = nullptr;
    const int n = encode(k, &out);
    if (n <= 0) return {};
    std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return bytes;
  };
  std::string pub = der([](EVP_PKEY* k, unsigned char** o) { return i2d_PUBKEY(k, o); }, key.get());
  if (pub.empty()) return Fail(zv::Error("marshal rsa public key failed openssl: cannot encode public key"));
  // PKCS #1: the bare RSAPrivateKey structure.
  std::string priv = der(
      [](EVP_PKEY* k, unsigned char** o) {
        return i2d_PrivateKey(k, o);  // for an RSA key this is RSAPrivateKey (PKCS #1)
      },
      key.get());
  if (priv.empty()) return Fail(zv::Error("marshal rsa private key failed"));
  return std::pair{std::move(pub), std::move(priv)};
}

// --- shared configuration ---

ConfigServiceImpl::ConfigServiceImpl(CredentialsSource creds, std::optional<models::TraceIdSupplier> supplier,
                                     std::chrono::seconds timeout, Clock clock)
    : creds_(std::move(creds)),
      supplier_(std::move(supplier)),
      timeout_(timeout.count() == 0 ? std::chrono::seconds(3600) : timeout),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

Result<models::SharedConfig> ConfigServiceImpl::GetSharedConfig(const zv::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (cached_ && clock_() < cached_->second) return cached_->first;
  }
  auto creds = creds_();
  auto fetched = Call<models::SharedConfig>([&](clientbase::ClientBase& base) {
    Headers h;
    h.Set("User-Agent", kUserAgent);
    h = client::AppendTraceId(ctx, supplier_ ? &*supplier_ : nullptr, std::move(h));
    auto http = creds->GetHttpClient();
    return base.Find(ctx, creds->GetAccessUrl() + "/api/v1/config/shared", *http, h);
  });
  if (!fetched) return fetched;
  std::lock_guard lock(mu_);
  cached_.emplace(*fetched, clock_() + timeout_);
  return fetched;
}

// --- groups, import, users ---

Result<std::vector<models::AllDtxGroupsModel>> AccessGroupService::GetAllDtxGroups(const zv::Context& ctx,
                                                                                   const std::string&,
                                                                                   const std::string& user,
                                                                                   const std::string& password) {
  auto creds = creds_();
  Headers h;
  AuthProviderCredentials::SetBasicHeader(h, user, password);
  auto base = Base();
  if (!base) return Fail(base.error());
  auto http = creds->GetHttpClient();
  auto body = (*base)->Find(ctx, creds->GetFullUrl(kBinMgrGroups), *http, h);
  if (!body) return Fail(body.error());
  std::vector<models::AllDtxGroupsModel> out;
  auto j = models::ordered_json::parse(*body, nullptr, false);
  if (j.is_discarded()) return Fail(zv::Error("invalid character in JSON answer", ErrorKind::kInvalidArgument));
  if (auto st = models::FromJson(j, out); !st) return Fail(st.error());
  return out;
}

Result<models::AllGroups> AccessGroupService::GetGroupsByNames(const zv::Context& ctx,
                                                               const std::vector<std::string>& names) {
  auto creds = creds_();
  const std::string url = creds->GetFullUrl(kGroups) + "/names";
  models::UserNamesGroupNamesRequest req;
  req.GroupNames = names;
  return Call<models::AllGroups>([&](clientbase::ClientBase& base) {
    auto http = creds->GetHttpClient();
    return base.Create(ctx, url, "application/json", models::Marshal(req), *http, AdminHeaders(creds, url, true));
  });
}

Result<models::ImportResponse> ImportService::ImportUsers(const zv::Context& ctx,
                                                          const models::AccessImportUsers& users) {
  auto creds = creds_();
  const std::string url = creds->GetFullUrl(kImportEntities);
  return Call<models::ImportResponse>([&](clientbase::ClientBase& base) {
    auto http = creds->GetHttpClient();
    return base.Create(ctx, url, "application/json", models::Marshal(users), *http, AdminHeaders(creds, url, true));
  });
}

Result<models::AllUserResponse> AccessUserService::GetAllUsers(const zv::Context& ctx) {
  auto creds = creds_();
  const std::string url = creds->GetFullUrl(kUsers);
  return Call<models::AllUserResponse>([&](clientbase::ClientBase& base) {
    auto http = creds->GetHttpClient();
    return base.Find(ctx, url, *http, AdminHeaders(creds, url, true));
  });
}

Result<models::UserResponse> AccessUserService::GetUser(const zv::Context& ctx, const std::string& user_name) {
  auto creds = creds_();
  const std::string url = creds->GetFullUrl(kUsers) + "/" + platform::http::PathEscape(user_name) + "?expand=groups";
  return Call<models::UserResponse>([&](clientbase::ClientBase& base) {
    auto http = creds->GetHttpClient();
    return base.Find(ctx, url, *http, AdminHeaders(creds, url, true));
  });
}

// --- single sign-on ---

Result<models::AccessSsoInfoResponse> AccessSsoService::AccessSsoInfo(const zv::Context& ctx,
                                                                      const std::string& service_id,
                                                                      const std::string& service_url) {
  auto creds = creds_();
  const std::string url = creds->GetFullUrl(kOpenIdInfo) + service_id + "?service_url=" +
                          platform::http::QueryEscape(platform::jws::Base64StdEncode(service_url));
  return Call<models::AccessSsoInfoResponse>([&](clientbase::ClientBase& base) {
    Headers h = AdminHeaders(creds, url, false);
    h.Set("Content-Type", "application/json");
    auto http = creds->GetHttpClient();
    return base.Find(ctx, url, *http, h);
  });
}

Result<models::AccessSsoExchangeResponse> AccessSsoService::ExchangeToken(const zv::Context& ctx,
                                                                          const std::string& code,
                                                                          const std::string& service_url,
                                                                          const std::string& exchange_url) {
  auto creds = creds_();
  platform::http::QueryValues form;
  form.Add("code", code);
  form.Add("grant_type", "authorization_code");
  form.Add("redirect_url", platform::jws::Base64StdEncode(service_url));
  return Call<models::AccessSsoExchangeResponse>([&](clientbase::ClientBase& base) {
    auto http = creds->GetHttpClient();
    return base.Create(ctx, exchange_url, "application/x-www-form-urlencoded", form.Encode(), *http,
                       AdminHeaders(creds, exchange_url, false));
  });
}

Result<models::UserResponse> AccessSsoService::GetUserInfo(const zv::Context& ctx, const std::string& user_token,
                                                           const std::string& user_info_url) {
  auto creds = creds_();
  return Call<models::UserResponse>([&](clientbase::ClientBase& base) {
    Headers h;
    h.Set("Authorization", "Bearer " + user_token);
    auto http = creds->GetHttpClient();
    return base.Find(ctx, user_info_url, *http, h);
  });
}

// --- system and topology (direct calls) ---

namespace {

Headers DirectHeaders(const zv::Context& ctx, const CredentialsPtr& creds, const std::string& url, bool admin,
                      const std::optional<models::TraceIdSupplier>& supplier) {
  Headers h;
  h.Set("User-Agent", kUserAgent);
  if (admin && !creds->GetAdminToken().empty()) creds->SetAuthHeader(h, url);
  return client::AppendTraceId(ctx, supplier ? &*supplier : nullptr, std::move(h));
}

}  // namespace

Status AccessSystemService::Ping(const zv::Context& ctx) {
  auto creds = creds_();
  const std::string url = creds->GetFullUrl(kPing);
  auto answer = creds->GetHttpClient()->Get(url, DirectHeaders(ctx, creds, url, true, supplier_));
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) return Fail(StatusFailure(*answer, "bad response status: " + answer->status_text));
  return Ok();
}

Result<models::ConnectionInfo> AccessSystemService::ConnectionInfo(const zv::Context& ctx) {
  auto creds = creds_();
  const std::string url = creds->GetFullUrl(kConnectionInfo);
  auto answer = creds->GetHttpClient()->Get(url, DirectHeaders(ctx, creds, url, false, supplier_));
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) {
    return Fail(StatusFailure(*answer, zv::format::Sprintf("ConnectionInfo. Bad response status: %s",
                                                           answer->status_text)));
  }
  models::ConnectionInfo info;
  if (!models::UnmarshalInto(answer->body, info)) info = models::ConnectionInfo{};
  return info;
}

Result<Topology> TopologyService::GetTopology(const zv::Context& ctx) {
  auto creds = creds_();
  const std::string url = creds->GetAccessUrl() + "/api/v1/topology";
  auto answer = creds->GetHttpClient()->Get(url, DirectHeaders(ctx, creds, url, true, supplier_));
  if (!answer) return Fail(answer.error());
  if (answer->status != 200) {
    return Fail(StatusFailure(*answer, zv::format::Sprintf("bad response status: %s", answer->status_text)));
  }
  auto info = ::zv::api::access::serviceregistry::ParseTopology(answer->body);
  if (!info) return Fail(zv::Errorf("failed to unmarshal response json: %v", info.error()));
  Topology out;
  out.Services.assign(info->services().begin(), info->services().end());
  return out;
}

}  // namespace zv::accessclient::service
