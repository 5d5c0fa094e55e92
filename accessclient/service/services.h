// The small REST services of the access client: authentication, single
// sign-on, users, groups, user import, certificates, the shared
// configuration, the access service's ping and connection information, and
// the platform topology.
//
// Every service reads the credentials current at each call (after a rejoin,
// the new admin token) from its CredentialsSource. All are safe to share
// between threads; none retries or logs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accessclient/models/models.h"
#include "accessclient/utils/credentials/credentials.h"
#include "api/access/serviceregistry/serviceregistry.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::accessclient::service {

using utils::credentials::CredentialsSource;

class AccessAuthService {
 public:
  explicit AccessAuthService(CredentialsSource creds) : creds_(std::move(creds)) {}
  Result<models::UserResponse> AccessAuthenticate(const zv::Context& ctx, const std::string& user,
                                                  const std::string& password, const std::string& service_id);
  Result<models::UserResponse> AccessTokenAuthenticate(const zv::Context& ctx, const std::string& token,
                                                       const std::string& service_id);
  Result<models::UserResponse> AccessOldAuthenticate(const zv::Context& ctx, const std::string& user,
                                                     const std::string& password, const std::string& basic_user,
                                                     const std::string& basic_password, const std::string& url);
  Result<models::UserResponse> AccessOldTokenAuthenticate(const zv::Context& ctx, const std::string& token,
                                                          const std::string& basic_user,
                                                          const std::string& basic_password, const std::string& url);

 private:
  CredentialsSource creds_;
};

class CertificateService {
 public:
  explicit CertificateService(CredentialsSource creds) : creds_(std::move(creds)) {}
  // Fails with "access client missing admin token" before any request when
  // there is no admin token; other failures read "sign certificate request
  // failed <error>".
  Result<models::SignCertificateResponse> CreateSignedCertificate(const zv::Context& ctx,
                                                                  const models::SignCertificateRequest& req);
  Result<std::string> FindRootCA(const zv::Context& ctx);
  // A new RSA key of 2048 bits: (DER SubjectPublicKeyInfo, DER PKCS #1).
  static Result<std::pair<std::string, std::string>> GenerateTlsKeyPair();

 private:
  CredentialsSource creds_;
};

class ConfigServiceImpl {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `timeout` 0 means 3600 s. `clock` defaults to the steady clock.
  ConfigServiceImpl(CredentialsSource creds, std::optional<models::TraceIdSupplier> supplier,
                    std::chrono::seconds timeout, Clock clock = nullptr);
  // Cached for the time-out; a failed fetch caches nothing.
  Result<models::SharedConfig> GetSharedConfig(const zv::Context& ctx);

 private:
  CredentialsSource creds_;
  std::optional<models::TraceIdSupplier> supplier_;
  std::chrono::seconds timeout_;
  Clock clock_;
  std::mutex mu_;
  std::optional<std::pair<models::SharedConfig, std::chrono::steady_clock::time_point>> cached_;
};

class AccessGroupService {
 public:
  explicit AccessGroupService(CredentialsSource creds) : creds_(std::move(creds)) {}
  Result<std::vector<models::AllDtxGroupsModel>> GetAllDtxGroups(const zv::Context& ctx, const std::string& url,
                                                                 const std::string& user, const std::string& password);
  Result<models::AllGroups> GetGroupsByNames(const zv::Context& ctx, const std::vector<std::string>& names);

 private:
  CredentialsSource creds_;
};

class ImportService {
 public:
  explicit ImportService(CredentialsSource creds) : creds_(std::move(creds)) {}
  Result<models::ImportResponse> ImportUsers(const zv::Context& ctx, const models::AccessImportUsers& users);

 private:
  CredentialsSource creds_;
};

class AccessSsoService {
 public:
  explicit AccessSsoService(CredentialsSource creds) : creds_(std::move(creds)) {}
  Result<models::AccessSsoInfoResponse> AccessSsoInfo(const zv::Context& ctx, const std::string& service_id,
                                                      const std::string& service_url);
  // The admin token goes along only when `exchange_url` is the access
  // service's own address.
  Result<models::AccessSsoExchangeResponse> ExchangeToken(const zv::Context& ctx, const std::string& code,
                                                          const std::string& service_url,
                                                          const std::string& exchange_url);
  Result<models::UserResponse> GetUserInfo(const zv::Context& ctx, const std::string& user_token,
                                           const std::string& user_info_url);

 private:
  CredentialsSource creds_;
};

class AccessSystemService {
 public:
  AccessSystemService(CredentialsSource creds, std::optional<models::TraceIdSupplier> supplier)
      : creds_(std::move(creds)), supplier_(std::move(supplier)) {}
  // Status 200 only; other answers below 400 fail with "bad response
  // status: <status line>", answers of 400 and above with the HTTP error.
  // Failed answers carry utils::xhttp::StatusError.
  Status Ping(const zv::Context& ctx);
  Result<models::ConnectionInfo> ConnectionInfo(const zv::Context& ctx);

 private:
  CredentialsSource creds_;
  std::optional<models::TraceIdSupplier> supplier_;
};

struct Topology {
  std::vector<::zv::api::access::serviceregistry::ServiceInfo> Services;
};

class TopologyService {
 public:
  TopologyService(CredentialsSource creds, std::optional<models::TraceIdSupplier> supplier)
      : creds_(std::move(creds)), supplier_(std::move(supplier)) {}
  Result<Topology> GetTopology(const zv::Context& ctx);

 private:
  CredentialsSource creds_;
  std::optional<models::TraceIdSupplier> supplier_;
};

class AccessUserService {
 public:
  explicit AccessUserService(CredentialsSource creds) : creds_(std::move(creds)) {}
  Result<models::AllUserResponse> GetAllUsers(const zv::Context& ctx);
  Result<models::UserResponse> GetUser(const zv::Context& ctx, const std::string& user_name);

 private:
  CredentialsSource creds_;
};

}  // namespace zv::accessclient::service
