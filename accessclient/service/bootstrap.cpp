#include "accessclient/service/bootstrap.h"

#include <atomic>

#include "accessclient/join/join.h"
#include "accessclient/service/process_services.h"
#include "commons/utils/jobutil/jobutil.h"
#include "platform/format/format.h"

namespace zv::accessclient::service {

namespace {

using namespace std::chrono_literals;

class Bootstrap final : public AccessClientBootstrap {
 public:
  Bootstrap(std::shared_ptr<AccessClient> join_client, std::shared_ptr<router::RouterService> router,
            std::shared_ptr<utils::logger::BootstrapLogger> logger, std::optional<models::TraceIdSupplier> supplier,
            std::shared_ptr<join::JoinExecutor> executor)
      : join_client_(std::move(join_client)),
        router_(std::move(router)),
        logger_(std::move(logger)),
        supplier_(std::move(supplier)),
        executor_(std::move(executor)) {}

  Result<std::shared_ptr<AccessClient>> InitClient(const zv::Context& ctx,
                                                   std::vector<InitClientOptFunc> opt_funcs) override {
    InitClientOpts opts;
    for (auto& f : opt_funcs) f(opts);
    if (!opts.http_client) {
      auto builder = utils::xhttp::NewBuilder();
      builder->CustomDialTimeout(60);
      opts.http_client = builder;
    }
    auto [join_ctx, cancel] = zv::WithTimeout(ctx, std::chrono::duration_cast<zv::Context::Clock::duration>(
                                                       opts.join_timeout));
    struct Release {
      zv::CancelFunc f;
      ~Release() { f(); }
    } release{cancel};

    if (auto st = PingAccess(join_ctx); !st) return Fail(st.error());
    auto creds = executor_->JoinAndGetCredentials(join_ctx);
    if (!creds) return Fail(creds.error());
    // The new token is in force before the router is told about us, so that
    // a refusal during registration already rejoins with it.
    executor_->UpdateCredentials(*creds);
    if (auto st = executor_->RegisterInRouter(join_ctx); !st) return Fail(st.error());
    return NewAccessClientRouterImplWithConfig(ctx, *creds, router_, supplier_, opts.http_client, executor_);
  }

 private:
  Status PingAccess(const zv::Context& ctx) {
    const std::string access_url = executor_->GetCredentials()->GetAccessUrl();
    Debug(zv::format::Sprintf("Cluster join: Pinging service registry on '%s'", access_url));
    zv::Context ping_ctx = ctx;
    zv::CancelFunc cancel = [] {};
    if (!ctx.Deadline()) std::tie(ping_ctx, cancel) = zv::WithTimeout(ctx, 180s);
    auto attempts = std::make_shared<std::atomic<int>>(0);
    auto system = join_client_->GetSystemService();
    auto logger = logger_;
    auto res = commons::utils::jobutil::RetryWithContext(
        ping_ctx, nullptr, "Service registry ping", 1s,
        [attempts, system, logger, access_url](const zv::Context& c) -> Result<bool> {
          const int n = ++*attempts;
          auto st = system->Ping(c);
          if (st) return true;
          zv::Error why = ClassifyPingError(st.error(), access_url);
          const std::string line =
              zv::format::Sprintf("Cluster join: Retry %d: Service registry ping failed, will retry. Error: %v", n, why);
          if (logger) (n % 5 == 0) ? logger->Info(line) : logger->Debug(line);
          return Fail(why);
        });
    cancel();
    if (!res) return Fail(zv::Errorf("Cluster join: Service registry ping failed; %s", res.error()));
    Debug("Cluster join: Successfully pinged service registry");
    return Ok();
  }

  static zv::Error ClassifyPingError(const zv::Error& err, const std::string& access_url) {
    const int status = err.As<utils::xhttp::StatusError>() ? err.As<utils::xhttp::StatusError>()->response().status : 0;
    if (status == 502) {
      return zv::Error(
          "Error while trying to connect to service registry (Bad Gateway). Please review router request log for "
          "additional information");
    }
    if (status > 0 && status < 400) return err;
    return zv::Errorf("Error while trying to connect to local router at address '%s': %s", access_url, err);
  }

  void Debug(const std::string& line) {
    if (logger_) logger_->Debug(line);
  }

  std::shared_ptr<AccessClient> join_client_;
  std::shared_ptr<router::RouterService> router_;
  std::shared_ptr<utils::logger::BootstrapLogger> logger_;
  std::optional<models::TraceIdSupplier> supplier_;
  std::shared_ptr<join::JoinExecutor> executor_;
};

}  // namespace

InitClientOptFunc WithJoinTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](InitClientOpts& o) { o.join_timeout = timeout; };
}

InitClientOptFunc WithHttpClient(std::shared_ptr<utils::xhttp::HTTPClient> client) {
  return [client = std::move(client)](InitClientOpts& o) { o.http_client = client; };
}

std::shared_ptr<AccessClientBootstrap> NewAccessClientBootstrapWithAddresses(
    std::string binmgr_url, std::string access_url, std::string router_grpc_address,
    router::registry::RegisterServiceRequest service_info, std::string join_key,
    std::shared_ptr<utils::logger::BootstrapLogger> logger, std::optional<models::TraceIdSupplier> supplier,
    std::optional<models::ServiceVersion> version) {
  auto creds = utils::credentials::NewCredentialsService(std::move(binmgr_url), std::move(access_url), "");
  auto router = router::NewRouterService(std::move(router_grpc_address), supplier);
  join::JoinSettings settings;
  settings.join_key = std::move(join_key);
  settings.service_info = std::move(service_info);
  settings.server_version = std::move(version);
  settings.router_service = router;
  settings.logger = logger;
  auto executor = join::NewJoinExecutor(creds, std::move(settings));
  auto join_client = NewAccessClientImplWithJoin(creds, supplier, executor);
  // The process-wide token service drops its root key after every rejoin,
  // whether or not the caller keeps this bootstrap or its clients.
  executor->SetResetCertFunc([] { process::ResetRootCertificate(); });
  return std::make_shared<Bootstrap>(std::move(join_client), std::move(router), std::move(logger),
                                     std::move(supplier), std::move(executor));
}

std::shared_ptr<AccessClientBootstrap> NewAccessClientBootstrapWithTrace(
    int router_internal_port, router::registry::RegisterServiceRequest service_info, std::string join_key,
    std::shared_ptr<utils::logger::BootstrapLogger> logger, std::optional<models::TraceIdSupplier> supplier,
    std::optional<models::ServiceVersion> version) {
  return NewAccessClientBootstrapWithAddresses(zv::format::Sprintf("http://localhost:%d/depotrix", router_internal_port),
                                               zv::format::Sprintf("http://localhost:%d/access", router_internal_port),
                                               zv::format::Sprintf("localhost:%d", router_internal_port),
                                               std::move(service_info), std::move(join_key), std::move(logger),
                                               std::move(supplier), std::move(version));
}

}  // namespace zv::accessclient::service
