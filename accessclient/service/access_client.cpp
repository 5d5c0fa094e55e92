#include "accessclient/service/access_client.h"

#include <mutex>

#include "accessclient/client/client.h"
#include "accessclient/clientbase/clientbase.h"
#include "accessclient/join/join.h"
#include "accessclient/service/process_services.h"

namespace zv::accessclient::service {

using process::Once;
using process::Registry;

struct ClientParts {
  zv::Context parent;
  utils::credentials::CredentialsPtr creds;
  std::optional<models::TraceIdSupplier> supplier;
  std::shared_ptr<utils::xhttp::HTTPClient> http;
  std::shared_ptr<join::JoinExecutor> executor;
  std::shared_ptr<router::RouterService> router;  // null: made directly
};

std::shared_ptr<AccessClient> MakeClient(ClientParts parts) {
  parts.executor->UpdateCredentials(parts.creds);
  const bool via_router = parts.router != nullptr;
  clientbase::SetBaseClient(std::make_shared<client::AccessClientBase>(
      via_router ? parts.supplier : std::nullopt, parts.executor));
  if (parts.http) (void)parts.http->Build();

  std::shared_ptr<AccessClient> c(new AccessClient());
  auto [lifecycle, cancel] = zv::WithCancel(parts.parent);
  c->lifecycle_ = lifecycle;
  c->on_close_ = cancel;
  c->join_executor_ = parts.executor;
  c->trace_id_supplier_ = parts.supplier;
  std::weak_ptr<join::JoinExecutor> weak_exec = parts.executor;
  auto admin_token = [weak_exec]() -> std::string {
    auto e = weak_exec.lock();
    auto creds = e ? e->GetCredentials() : nullptr;
    return creds ? creds->GetAdminToken() : std::string();
  };
  grpc_client::ConnectionInfoFunc info;
  if (via_router) {
    const std::string address = parts.router->GrpcAddress();
    info = [address](const zv::Context&) -> Result<models::ConnectionInfo> { return models::ConnectionInfo{address}; };
    c->router_service_ = parts.router;
    c->resubscribe_cycle_ = std::chrono::seconds(300);
  } else {
    auto system = c->GetSystemService();
    info = [system](const zv::Context& ctx) { return system->ConnectionInfo(ctx); };
  }
  c->producer_ = grpc_client::NewAccessGrpcClientProducer(lifecycle, std::move(admin_token), std::move(info),
                                                          parts.supplier, parts.executor);
  return c;
}

AccessClient::~AccessClient() = default;

utils::credentials::CredentialsPtr AccessClient::GetCredentials() const { return join_executor_->GetCredentials(); }

utils::credentials::CredentialsSource AccessClient::CredentialsSourceFunc() const {
  // The services outlive no process, but must not keep a closed client's
  // executor from being replaced: hold the executor, read it at each call.
  return [executor = join_executor_] { return executor->GetCredentials(); };
}

std::shared_ptr<ConfigServiceImpl> AccessClient::GetConfigService() {
  return Once(&Registry::config, [&] {
    return std::make_shared<ConfigServiceImpl>(CredentialsSourceFunc(), trace_id_supplier_, resubscribe_cycle_);
  });
}
std::shared_ptr<AccessSystemService> AccessClient::GetSystemService() {
  return Once(&Registry::system,
              [&] { return std::make_shared<AccessSystemService>(CredentialsSourceFunc(), trace_id_supplier_); });
}
std::shared_ptr<CertificateService> AccessClient::GetCertificateService() {
  return Once(&Registry::certificate, [&] { return std::make_shared<CertificateService>(CredentialsSourceFunc()); });
}
std::shared_ptr<AccessAuthService> AccessClient::GetAuthService() {
  return Once(&Registry::auth, [&] { return std::make_shared<AccessAuthService>(CredentialsSourceFunc()); });
}
std::shared_ptr<AccessUserService> AccessClient::GetUserService() {
  return Once(&Registry::user, [&] { return std::make_shared<AccessUserService>(CredentialsSourceFunc()); });
}
std::shared_ptr<AccessGroupService> AccessClient::GetGroupService() {
  return Once(&Registry::group, [&] { return std::make_shared<AccessGroupService>(CredentialsSourceFunc()); });
}
std::shared_ptr<ImportService> AccessClient::GetImportServiceBasic() {
  return Once(&Registry::import, [&] { return std::make_shared<ImportService>(CredentialsSourceFunc()); });
}
std::shared_ptr<AccessSsoService> AccessClient::GetSsoService() {
  return Once(&Registry::sso, [&] { return std::make_shared<AccessSsoService>(CredentialsSourceFunc()); });
}
std::shared_ptr<TopologyService> AccessClient::GetTopologyService() {
  return std::make_shared<TopologyService>(CredentialsSourceFunc(), trace_id_supplier_);
}
std::shared_ptr<AccessPermissionsService> AccessClient::GetPermissionService() {
  return NewAccessPermissionsService(lifecycle_, CredentialsSourceFunc(), producer_, trace_id_supplier_,
                                     resubscribe_cycle_);
}
std::shared_ptr<AccessTokenService> AccessClient::GetTokenService() {
  auto& s = process::Services();
  {
    std::lock_guard lock(s.mu);
    if (s.token) return s.token;
  }
  // Made outside the lock: the configuration service takes it too.
  auto config = GetConfigService();
  // The permission service only once an administrator check needs it (the
  // process-wide one, as GetPermissionService gives it).
  PermissionsSource permissions = [lifecycle = lifecycle_, creds = CredentialsSourceFunc(), producer = producer_,
                                   supplier = trace_id_supplier_, cycle = resubscribe_cycle_] {
    return NewAccessPermissionsService(lifecycle, creds, producer, supplier, cycle);
  };
  return Once(&Registry::token, [&] {
    return std::make_shared<AccessTokenService>(CredentialsSourceFunc(), producer_, config, std::move(permissions));
  });
}
std::shared_ptr<PlatformConfigService> AccessClient::NewPlatformConfigService(std::chrono::nanoseconds poll,
                                                                              std::chrono::nanoseconds deadline) {
  return NewAccessPlatformConfigService(lifecycle_, producer_, trace_id_supplier_, resubscribe_cycle_, poll, deadline);
}
std::unique_ptr<registration::RegistrationService> AccessClient::GetRegistrationServiceBasic() {
  return std::make_unique<registration::RegistrationService>(GetCredentials());
}

void AccessClient::SetUrl(std::string binmgr_url, std::string access_url) {
  GetCredentials()->SetUrl(std::move(binmgr_url), std::move(access_url));
}
std::string AccessClient::GetBinMgrUrl() const { return GetCredentials()->GetBinMgrUrl(); }
std::string AccessClient::GetDirectAccessUrl() const { return GetCredentials()->GetAccessUrl(); }
void AccessClient::SetProxy(bool enabled, utils::xhttp::ProxyConfigFunc config) {
  GetCredentials()->SetProxy(enabled, std::move(config));
}

Result<std::string> AccessClient::GetServiceId(const zv::Context& ctx, const std::string& user,
                                               const std::string& password) {
  auto creds = GetCredentials();
  utils::xhttp::Headers h;
  utils::credentials::AuthProviderCredentials::SetBasicHeader(h, user, password);
  auto base = clientbase::Base();
  if (!base) return Fail(base.error());
  auto http = creds->GetHttpClient();
  auto body = (*base)->Find(ctx, creds->GetFullUrl(common::kBinMgrServiceId), *http, h);
  if (!body) return Fail(body.error());
  return clientbase::DecodeText(*body);
}

Status AccessClient::Close() {
  if (on_close_) on_close_();
  return producer_ ? producer_->Close() : Ok();
}

void AccessClient::ResetCertificate() {
  (void)GetTokenService();  // made first, as a reset of a client that has none yet asks
  process::ResetRootCertificate();
}

void AccessClient::SetCertificateResetHook(std::function<void()> hook) {
  process::SetCertificateResetHook(std::move(hook));
}

std::shared_ptr<AccessClient> NewAccessClientImpl(utils::credentials::CredentialsPtr creds,
                                                  std::optional<models::TraceIdSupplier> supplier) {
  return NewAccessClientImplWithJoin(std::move(creds), std::move(supplier), join::NewEmptyJoinExecutor());
}

std::shared_ptr<AccessClient> NewAccessClientImplWithJoin(utils::credentials::CredentialsPtr creds,
                                                          std::optional<models::TraceIdSupplier> supplier,
                                                          std::shared_ptr<join::JoinExecutor> executor) {
  auto builder = utils::xhttp::NewBuilder();
  builder->CustomDialTimeout(60);
  return NewAccessClientImplWithConfig(std::move(creds), std::move(supplier), builder, std::move(executor));
}

std::shared_ptr<AccessClient> NewAccessClientImplWithConfig(utils::credentials::CredentialsPtr creds,
                                                            std::optional<models::TraceIdSupplier> supplier,
                                                            std::shared_ptr<utils::xhttp::HTTPClient> http,
                                                            std::shared_ptr<join::JoinExecutor> executor) {
  return MakeClient(ClientParts{zv::Context::Background(), std::move(creds), std::move(supplier), std::move(http),
                                std::move(executor), nullptr});
}

std::shared_ptr<AccessClient> NewAccessClientRouterImplWithConfig(
    const zv::Context& ctx, utils::credentials::CredentialsPtr creds,
    std::shared_ptr<router::RouterService> router, std::optional<models::TraceIdSupplier> supplier,
    std::shared_ptr<utils::xhttp::HTTPClient> http, std::shared_ptr<join::JoinExecutor> executor) {
  return MakeClient(
      ClientParts{ctx, std::move(creds), std::move(supplier), std::move(http), std::move(executor), std::move(router)});
}

}  // namespace zv::accessclient::service
