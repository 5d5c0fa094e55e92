// AccessClient: the one object through which a service of the platform
// reaches the access service. It owns the lifecycle of what it starts, the
// producer of the process-wide gRPC connection and the join executor that
// holds the current credentials, and hands out the library's services.
//
// The services marked "once" exist once per process (process_services.h):
// the first call makes them (reading credentials through the first client's
// join executor at each call), later calls through any client return the
// same instance. Safe to share between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accessclient/grpc_client/grpc_client.h"
#include "accessclient/join/join_executor.h"
#include "accessclient/registration/registration.h"
#include "accessclient/router/router.h"
#include "accessclient/service/permissions_service.h"
#include "accessclient/service/platform_config_service.h"
#include "accessclient/service/process_services.h"
#include "accessclient/service/services.h"
#include "accessclient/service/token_service.h"
#include "accessclient/utils/xhttp/xhttp.h"

namespace zv::accessclient::service {

class AccessClient;
struct ClientParts;
std::shared_ptr<AccessClient> MakeClient(ClientParts parts);

class AccessClient {
 public:
  ~AccessClient();

  std::shared_ptr<ConfigServiceImpl> GetConfigService();          // once
  std::shared_ptr<AccessSystemService> GetSystemService();        // once
  std::shared_ptr<CertificateService> GetCertificateService();    // once
  std::shared_ptr<AccessAuthService> GetAuthService();            // once
  std::shared_ptr<AccessUserService> GetUserService();            // once
  std::shared_ptr<AccessGroupService> GetGroupService();          // once
  std::shared_ptr<ImportService> GetImportServiceBasic();         // once
  std::shared_ptr<AccessSsoService> GetSsoService();              // once
  std::shared_ptr<TopologyService> GetTopologyService();          // new at each call
  // Makes the configuration and permissions services first, if needed.
  std::shared_ptr<AccessTokenService> GetTokenService();          // once
  // Its access control list subscribes to permission changes under
  // LifecycleContext().
  std::shared_ptr<AccessPermissionsService> GetPermissionService();  // once
  // Its change stream runs under LifecycleContext(); durations of 0 take
  // the defaults (300 s stream life, 100 ms between update attempts, 60 s
  // per update).
  std::shared_ptr<PlatformConfigService> NewPlatformConfigService(
      std::chrono::nanoseconds retry_poll_interval = std::chrono::nanoseconds(0),
      std::chrono::nanoseconds retry_deadline = std::chrono::nanoseconds(0));  // new at each call
  std::unique_ptr<registration::RegistrationService> GetRegistrationServiceBasic();  // new at each call

  // Null for a client made directly.
  std::shared_ptr<router::RouterService> GetRouterService() const { return router_service_; }
  std::shared_ptr<grpc_client::AccessGrpcClientProducer> GetGrpcClientProducer() const { return producer_; }
  std::shared_ptr<join::JoinExecutor> GetJoinExecutor() const { return join_executor_; }
  const std::optional<models::TraceIdSupplier>& GetTraceIdSupplier() const { return trace_id_supplier_; }
  // The parent context of the background work of services made from this
  // client; ends with Close().
  const zv::Context& LifecycleContext() const { return lifecycle_; }
  // 300 s for a client made through the router, 0 for one made directly.
  std::chrono::seconds ResubscribeCycle() const { return resubscribe_cycle_; }

  // The join executor's credentials now.
  utils::credentials::CredentialsPtr GetCredentials() const;
  // A source that reads GetCredentials() at each call.
  utils::credentials::CredentialsSource CredentialsSourceFunc() const;
  void SetUrl(std::string binmgr_url, std::string access_url);
  std::string GetBinMgrUrl() const;
  std::string GetDirectAccessUrl() const;
  void SetProxy(bool enabled, utils::xhttp::ProxyConfigFunc config);

  // The repository server's service id (Basic authorization): a text body as
  // it is, a JSON string decoded; other JSON fails.
  Result<std::string> GetServiceId(const zv::Context& ctx, const std::string& user, const std::string& password);

  // Cancels the lifecycle, then closes the process-wide gRPC connection.
  Status Close();

  // Drops the cached root certificate of token verification (making the
  // token service first if needed), then runs the hook installed with
  // SetCertificateResetHook, if any.
  void ResetCertificate();
  static void SetCertificateResetHook(std::function<void()> hook);

 private:
  friend std::shared_ptr<AccessClient> MakeClient(ClientParts parts);
  AccessClient() = default;

  zv::Context lifecycle_ = zv::Context::Background();
  std::function<void()> on_close_;
  std::shared_ptr<grpc_client::AccessGrpcClientProducer> producer_;
  std::shared_ptr<router::RouterService> router_service_;
  std::optional<models::TraceIdSupplier> trace_id_supplier_;
  std::chrono::seconds resubscribe_cycle_{0};
  std::shared_ptr<join::JoinExecutor> join_executor_;
};

// A client made directly from credentials that name the access service (the
// gRPC address is then asked of the access service itself).
std::shared_ptr<AccessClient> NewAccessClientImpl(utils::credentials::CredentialsPtr creds,
                                                  std::optional<models::TraceIdSupplier> supplier);
std::shared_ptr<AccessClient> NewAccessClientImplWithJoin(utils::credentials::CredentialsPtr creds,
                                                          std::optional<models::TraceIdSupplier> supplier,
                                                          std::shared_ptr<join::JoinExecutor> executor);
std::shared_ptr<AccessClient> NewAccessClientImplWithConfig(utils::credentials::CredentialsPtr creds,
                                                            std::optional<models::TraceIdSupplier> supplier,
                                                            std::shared_ptr<utils::xhttp::HTTPClient> http,
                                                            std::shared_ptr<join::JoinExecutor> executor);
// A client made through the router after the join: gRPC goes to the router's
// address, lifecycle under `ctx`.
std::shared_ptr<AccessClient> NewAccessClientRouterImplWithConfig(
    const zv::Context& ctx, utils::credentials::CredentialsPtr creds,
    std::shared_ptr<router::RouterService> router, std::optional<models::TraceIdSupplier> supplier,
    std::shared_ptr<utils::xhttp::HTTPClient> http, std::shared_ptr<join::JoinExecutor> executor);


}  // namespace zv::accessclient::service
