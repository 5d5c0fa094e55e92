#include "accessclient/utils/join/join.h"

#include <condition_variable>
#include <mutex>

#include "accessclient/models/errors.h"
#include "accessclient/utils/registration/registration.h"
#include "commons/utils/jobutil/jobutil.h"
#include "platform/format/format.h"

namespace zv::accessclient::utils::join {

namespace {

using credentials::CredentialsPtr;

// One rejoin and the refusals that share it.
struct Guard {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool finished = false;
};

class ExecutorBase : public JoinExecutor {
 public:
  CredentialsPtr GetCredentials() const override {
    std::lock_guard lock(mu_);
    return credentials_;
  }
  void UpdateCredentials(CredentialsPtr creds) override {
    std::lock_guard lock(mu_);
    credentials_ = std::move(creds);
  }
  void SetResetCertFunc(ResetRootCertificateFunc fn) override {
    std::lock_guard lock(mu_);
    reset_root_certificate_ = std::move(fn);
  }

 protected:
  mutable std::mutex mu_;
  CredentialsPtr credentials_;
  ResetRootCertificateFunc reset_root_certificate_;
};

class EmptyExecutor final : public ExecutorBase {
 public:
  Result<CredentialsPtr> JoinAndGetCredentials(const zv::Context&) override { return Fail(NotJoining()); }
  Status RegisterInRouter(const zv::Context&) override { return Fail(NotJoining()); }
  Status RejoinAndUpdateCredentials(const zv::Context&) override { return Fail(NotJoining()); }

 private:
  static zv::Error NotJoining() { return zv::Error("access client was made without a join; it cannot rejoin"); }
};

class JoiningExecutor final : public ExecutorBase {
 public:
  JoiningExecutor(CredentialsPtr creds, JoinSettings settings) : settings_(std::move(settings)) {
    credentials_ = std::move(creds);
    guard_ = std::make_shared<Guard>();
  }

  Result<CredentialsPtr> JoinAndGetCredentials(const zv::Context& ctx) override {
    auto creds = GetCredentials();
    const std::string url = creds->GetBinMgrUrl();
    const std::string access_url = creds->GetAccessUrl();
    Debug(zv::format::Sprintf("Cluster join: Executing join on '%s'", access_url));
    registration::RegistrationService reg(creds);
    auto token = reg.Join(ctx, settings_.service_info.service_id(), settings_.service_info.node_id(),
                          settings_.join_key, settings_.server_version);
    if (token) {
      Info("Cluster join: Successfully joined the cluster");
      return credentials::NewCredentialsService(url, access_url, *token);
    }
    zv::Error cause("");
    if (const auto* errs = models::AsAccessErrors(token.error())) {
      if (errs->StatusCode == 502) {
        cause = zv::Error(
            "Error while trying to connect to service registry (Bad Gateway). Please review router request log for "
            "additional information");
      } else if (!errs->Errors.empty()) {
        cause = zv::Error(errs->Errors.front().Message);
      } else {
        cause = zv::Errorf("Error response from service registry with no message, status code: %d", errs->StatusCode);
      }
    } else {
      cause = zv::Errorf("Error while trying to connect to local router at address: %s", token.error().Text());
    }
    return Fail(zv::Errorf("cluster join: Failed joining the cluster; Error: %+v", cause.Text())
                    .WithCause(token.error()));
  }

  Status RegisterInRouter(const zv::Context& ctx) override {
    Info(zv::format::Sprintf("executing Router register at: %s", settings_.router_service->GrpcAddress()));
    auto [reg_ctx, cancel] = zv::WithTimeout(ctx, std::chrono::seconds(10));
    auto st = settings_.router_service->RegisterService(reg_ctx, settings_.service_info);
    cancel();
    if (!st) return Fail(zv::Errorf("failed registering to local router: %s", st.error()));
    return Ok();
  }

  Status RejoinAndUpdateCredentials(const zv::Context& ctx) override {
    std::shared_ptr<Guard> guard;
    {
      std::lock_guard lock(mu_);
      guard = guard_;
    }
    {
      std::unique_lock lock(guard->mu);
      if (guard->started) {
        guard->cv.wait(lock, [&] { return guard->finished; });
        return Ok();
      }
      guard->started = true;
    }
    Status result = RejoinAndUpdate(ctx);
    if (settings_.rejoin_cooldown.count() > 0) {
      (void)commons::utils::jobutil::SleepWithContext(ctx, settings_.rejoin_cooldown, std::chrono::milliseconds(20));
    }
    {
      std::lock_guard lock(mu_);
      guard_ = std::make_shared<Guard>();
    }
    {
      std::lock_guard lock(guard->mu);
      guard->finished = true;
    }
    guard->cv.notify_all();
    return result;
  }

 private:
  // Joins first: while the join fails the service keeps its credentials and
  // its routes. Only with the new token in hand are the routes renewed.
  Status RejoinAndUpdate(const zv::Context& ctx) {
    Info("Performs rejoin");
    Info("Cluster join: Trying to rejoin the cluster");
    auto creds = JoinAndGetCredentials(ctx);
    if (!creds) return Fail(creds.error());
    ResetRootCertificateFunc reset;
    {
      std::lock_guard lock(mu_);
      credentials_ = *creds;
      reset = reset_root_certificate_;
    }
    if (reset) reset();
    if (auto st = UnregisterInRouter(ctx); !st) {
      // The registration below replaces whatever the router still holds.
      Info(zv::format::Sprintf("Cluster join: %s", st.error().Text()));
    }
    return RegisterInRouter(ctx);
  }

  Status UnregisterInRouter(const zv::Context& ctx) {
    Info(zv::format::Sprintf("executing Router unregister at: %s", settings_.router_service->GrpcAddress()));
    router::registry::UnregisterServiceRequest req;
    req.set_service_id(settings_.service_info.service_id());
    req.set_node_id(settings_.service_info.node_id());
    auto st = settings_.router_service->UnregisterService(ctx, req);
    if (!st) return Fail(zv::Errorf("failed unregistering to local router: %s", st.error()));
    return Ok();
  }

  void Debug(const std::string& line) {
    if (settings_.logger) settings_.logger->Debug(line);
  }
  void Info(const std::string& line) {
    if (settings_.logger) settings_.logger->Info(line);
  }

  const JoinSettings settings_;
  std::shared_ptr<Guard> guard_;  // under mu_
};

}  // namespace

std::shared_ptr<JoinExecutor> NewJoinExecutor(credentials::CredentialsPtr creds, JoinSettings settings) {
  return std::make_shared<JoiningExecutor>(std::move(creds), std::move(settings));
}

std::shared_ptr<JoinExecutor> NewEmptyJoinExecutor() { return std::make_shared<EmptyExecutor>(); }

}  // namespace zv::accessclient::utils::join
