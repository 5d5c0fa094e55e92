#include "metadata/services/accessclient/client.h"

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/models/trace_id.h"
#include "accessclient/service/bootstrap.h"
#include "commons/appinfo/appinfo.h"

namespace zv::metadata::services::accessclient {
namespace {

class tokenClient final : public TokenClient {
 public:
  explicit tokenClient(std::shared_ptr<ac::service::AccessTokenService> s) : s_(std::move(s)) {}
  std::pair<std::optional<ac::models::JwtAccessToken>, std::optional<Error>> ParseToken(
      const zv::Context& ctx, std::string_view token) override {
    return s_->ParseToken(ctx, token);
  }
  Result<ac::models::VerifyResult> VerifyToken(const zv::Context& ctx, std::string_view token,
                                               const ac::models::ServiceId& audience) override {
    return s_->VerifyToken(ctx, token, audience);
  }

 private:
  std::shared_ptr<ac::service::AccessTokenService> s_;
};

class permissionsClient final : public PermissionsClient {
 public:
  explicit permissionsClient(std::shared_ptr<ac::service::AccessPermissionsService> s) : s_(std::move(s)) {}
  std::shared_ptr<ac::permissions_cache::Acl> GetAcl() override { return s_ ? s_->GetAcl() : nullptr; }

 private:
  std::shared_ptr<ac::service::AccessPermissionsService> s_;
};

class routerClient final : public RouterClient {
 public:
  explicit routerClient(std::shared_ptr<ac::router::RouterService> s) : s_(std::move(s)) {}
  Status UnregisterService(const zv::Context& ctx, const registry::UnregisterServiceRequest& req) override {
    if (!s_) return Fail(Error("the access client has no router"));
    return s_->UnregisterService(ctx, req);
  }

 private:
  std::shared_ptr<ac::router::RouterService> s_;
};

class client final : public Client {
 public:
  client(std::shared_ptr<TokenClient> token, std::shared_ptr<PermissionsClient> permissions,
         std::shared_ptr<RouterClient> router, std::function<Status()> closer, std::string admin_token)
      : token_(std::move(token)),
        permissions_(std::move(permissions)),
        router_(std::move(router)),
        closer_(std::move(closer)),
        adminToken_(std::move(admin_token)) {}

  std::string AdminToken() const override { return adminToken_; }
  Status Close() override { return closer_(); }
  std::shared_ptr<PermissionsClient> Permissions() const override { return permissions_; }
  std::shared_ptr<RouterClient> Router() const override { return router_; }
  std::shared_ptr<TokenClient> Token() const override { return token_; }

 private:
  const std::shared_ptr<TokenClient> token_;
  const std::shared_ptr<PermissionsClient> permissions_;
  const std::shared_ptr<RouterClient> router_;
  const std::function<Status()> closer_;
  const std::string adminToken_;
};

class clientProvider final : public ClientProvider {
 public:
  std::shared_ptr<Client> GetAccessClient(std::shared_ptr<ac::service::AccessClient> c) override {
    auto creds = c->GetCredentials();
    std::string admin = creds ? creds->GetAdminToken() : std::string();
    return std::make_shared<client>(std::make_shared<tokenClient>(c->GetTokenService()),
                                    std::make_shared<permissionsClient>(c->GetPermissionService()),
                                    std::make_shared<routerClient>(c->GetRouterService()),
                                    [c] { return c->Close(); }, std::move(admin));
  }
};

class loggerCompatibilitySupportWrapper final : public ac::utils::logger::Logger {
 public:
  explicit loggerCompatibilitySupportWrapper(std::shared_ptr<commons::log::Logger> logger)
      : logger_(std::move(logger)) {}
  void Log(ac::utils::logger::Level level, const zv::Context& ctx, std::string_view format,
           zv::format::Args args) override {
    using L = ac::utils::logger::Level;
    const commons::log::Level ours = level == L::kDebug  ? commons::log::Level::kDebug
                                     : level == L::kInfo ? commons::log::Level::kInfo
                                     : level == L::kWarn ? commons::log::Level::kWarn
                                     : level == L::kError
                                         ? commons::log::Level::kError
                                         : commons::log::Level::kPanic;
    if (logger_->Enabled(ours)) logger_->Log(ours, ctx, commons::log::FormatText(format), args);
  }

 private:
  std::shared_ptr<commons::log::Logger> logger_;
};

}  // namespace

std::shared_ptr<ClientProvider> NewDefaultAccessClientProvider() { return std::make_shared<clientProvider>(); }

std::shared_ptr<ac::utils::logger::Logger> NewLoggerCompatibilitySupportWrapper(
    std::shared_ptr<commons::log::Logger> logger) {
  return std::make_shared<loggerCompatibilitySupportWrapper>(std::move(logger));
}

registry::RegisterServiceRequest MetadataRegistration(const std::string& service_id, const std::string& node_id,
                                                      int http_port) {
  registry::RegisterServiceRequest req;
  req.set_service_id(service_id);
  req.set_node_id(node_id);
  auto* http = req.add_endpoints();
  http->set_port(http_port);
  http->set_protocol(registry::HTTP1);
  auto* path = http->add_paths();
  path->set_match("/metadata/(.*)");
  path->set_replace("/$1");
  req.mutable_health_check_endpoint()->set_port(http_port);
  req.mutable_health_check_endpoint()->set_path("/api/v1/system/ping");
  return req;
}

std::shared_ptr<Client> NewAccessClientWithRouter(const zv::Context& ctx, std::shared_ptr<commons::log::Logger> logger,
                                                  ClientProvider& provider, const std::string& node_id,
                                                  const std::string& service_id, int http_port, int router_port,
                                                  const std::string& join_key, std::chrono::nanoseconds join_timeout) {
  ac::clientbase::SetLogger(NewLoggerCompatibilitySupportWrapper(logger));
  auto registration = MetadataRegistration(service_id, node_id, http_port);
  auto boot_logger = ac::utils::logger::NewBootstrapLogger(
      [logger, ctx](const std::string& line) { logger->Infofc(ctx, "%s", line); },
      [logger, ctx](const std::string& line) { logger->Debugfc(ctx, "%s", line); });
  const auto version = commons::appinfo::Version();
  ac::models::ServiceVersion sv{"Metadata", version.Name(), version.Revision()};
  auto bootstrap = ac::service::NewAccessClientBootstrapWithTrace(router_port, std::move(registration), join_key,
                                                                  boot_logger, ac::models::DefaultTraceIdSupplier(), sv);
  auto joined = bootstrap->InitClient(ctx, {ac::service::WithJoinTimeout(join_timeout)});
  if (!joined) {
    const std::string text = joined.error().Text();
    logger->Panicfc(ctx, "Failed initializing Access client: %s", text);
    throw commons::log::Panic("Failed initializing Access client: " + text);
  }
  return provider.GetAccessClient(*joined);
}

}  // namespace zv::metadata::services::accessclient
