#include "accessclient/join/join.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include "accessclient/models/errors.h"
#include "accessclient/registration/registration.h"
#include "platform/format/format.h"

namespace zv::accessclient::join {

namespace {

namespace credentials = utils::credentials;
namespace xhttp = utils::xhttp;
using credentials::CredentialsPtr;

// The router's registry calls of a join or rejoin give up after this.
constexpr std::chrono::seconds kRouterCallLimit{10};

// The credentials an executor hands out, and the hook that renews the
// root certificate after a rejoin.
class CredentialsHolder {
 public:
  CredentialsPtr GetCredentials() const {
    std::lock_guard lock(mu_);
    return credentials_;
  }
  void UpdateCredentials(CredentialsPtr creds) {
    std::lock_guard lock(mu_);
    credentials_ = std::move(creds);
  }
  void SetResetCertFunc(ResetRootCertificateFunc fn) {
    std::lock_guard lock(mu_);
    reset_root_certificate_ = std::move(fn);
  }

 protected:
  mutable std::mutex mu_;
  CredentialsPtr credentials_;
  ResetRootCertificateFunc reset_root_certificate_;
};

class EmptyExecutor final : public JoinExecutor {
 public:
  CredentialsPtr GetCredentials() const override { return holder_.GetCredentials(); }
  void UpdateCredentials(CredentialsPtr creds) override { holder_.UpdateCredentials(std::move(creds)); }
  void SetResetCertFunc(ResetRootCertificateFunc fn) override { holder_.SetResetCertFunc(std::move(fn)); }
  Result<CredentialsPtr> JoinAndGetCredentials(const zv::Context&) override { return Fail(NotJoining()); }
  Status RegisterInRouter(const zv::Context&) override { return Fail(NotJoining()); }
  Status RejoinAndUpdateCredentials(const zv::Context&) override { return Fail(NotJoining()); }
  Status OnAdminTokenRefused(const zv::Context&, bool) override { return Fail(NotJoining()); }

 private:
  static zv::Error NotJoining() { return zv::Error("access client was made without a join; it cannot rejoin"); }

  CredentialsHolder holder_;
};

// One rejoin and the callers that share it.
struct Round {
  bool confirm = false;  // ask first whether the admin token still holds
  bool started = false;
  bool done = false;
  Status result = Ok();
};

// The rounds of an executor, shared with its thread.
struct Rounds {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                           // guarded by mu
  std::shared_ptr<Round> current;                  // guarded by mu; the round in flight
  std::shared_ptr<Round> last;                     // guarded by mu; the last finished one
  std::chrono::steady_clock::time_point last_end;  // guarded by mu
};

// What a rejoin works on: the credentials and the calls to the access service
// and the router. The executor's thread shares it, never the executor itself,
// so the executor's last reference is never dropped on that thread and its
// destructor can always join it.
class JoinCore final : public CredentialsHolder {
 public:
  JoinCore(CredentialsPtr creds, JoinSettings settings) : settings_(std::move(settings)) {
    credentials_ = std::move(creds);
  }

  Result<CredentialsPtr> JoinAndGetCredentials(const zv::Context& ctx) {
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

  Status RegisterInRouter(const zv::Context& ctx) {
    Info(zv::format::Sprintf("executing Router register at: %s", settings_.router_service->GrpcAddress()));
    auto [reg_ctx, cancel] = zv::WithTimeout(ctx, kRouterCallLimit);
    auto st = settings_.router_service->RegisterService(reg_ctx, settings_.service_info);
    cancel();
    if (!st) return Fail(zv::Errorf("failed registering to local router: %s", st.error()));
    return Ok();
  }

  // Asks with the admin token alone; rejoins only when the access service
  // refuses it. A caller's other credentials (a user's password sent to the
  // login calls) must not make the service rejoin.
  Status RejoinIfRefused(const zv::Context& ctx) {
    auto creds = GetCredentials();
    xhttp::Headers h;
    h.Set("Authorization", "Bearer " + creds->GetAdminToken());
    auto answer = creds->GetHttpClient()->Get(creds->AccessBase() + "/api/v1/topology", h);
    const auto* status = answer ? nullptr : answer.error().As<xhttp::StatusError>();
    if (status == nullptr || status->response().status != 401) {
      Debug("Cluster join: the admin token is still accepted; no rejoin");
      return Ok();
    }
    return RejoinAndUpdate(ctx);
  }

  // Joins first: while the join fails the service keeps its credentials and
  // its routes. Only with the new token in hand are the routes renewed.
  Status RejoinAndUpdate(const zv::Context& ctx) {
    Info("Performs rejoin");
    Info("Cluster join: Trying to rejoin the cluster");
    auto creds = JoinAndGetCredentials(ctx);
    if (!creds) return Fail(creds.error());
    // The executor ended during the join call: its routes are not renewed.
    if (ctx.Err()) return Fail(*ctx.Err());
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
    auto [bounded, cancel] = zv::WithTimeout(ctx, kRouterCallLimit);
    auto st = settings_.router_service->UnregisterService(bounded, req);
    cancel();
    if (!st) return Fail(zv::Errorf("failed unregistering to local router: %s", st.error()));
    return Ok();
  }

  std::chrono::milliseconds RejoinCooldown() const { return settings_.rejoin_cooldown; }

 private:
  void Debug(const std::string& line) {
    if (settings_.logger) settings_.logger->Debug(line);
  }
  void Info(const std::string& line) {
    if (settings_.logger) settings_.logger->Info(line);
  }

  const JoinSettings settings_;
};

class JoiningExecutor final : public JoinExecutor {
 public:
  JoiningExecutor(CredentialsPtr creds, JoinSettings settings)
      : core_(std::make_shared<JoinCore>(std::move(creds), std::move(settings))) {
    std::tie(lifetime_, end_lifetime_) = zv::WithCancel(zv::Context::Background());
  }

  // Stops the rejoin thread and waits for it: a rejoin in flight ends with
  // the lifetime, after the call it is in (each has its own time-out).
  ~JoiningExecutor() override {
    {
      std::lock_guard lock(rounds_->mu);
      rounds_->stopping = true;
    }
    end_lifetime_();
    rounds_->cv.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  CredentialsPtr GetCredentials() const override { return core_->GetCredentials(); }
  void UpdateCredentials(CredentialsPtr creds) override { core_->UpdateCredentials(std::move(creds)); }
  void SetResetCertFunc(ResetRootCertificateFunc fn) override { core_->SetResetCertFunc(std::move(fn)); }
  Result<CredentialsPtr> JoinAndGetCredentials(const zv::Context& ctx) override {
    return core_->JoinAndGetCredentials(ctx);
  }
  Status RegisterInRouter(const zv::Context& ctx) override { return core_->RegisterInRouter(ctx); }
  Status RejoinAndUpdateCredentials(const zv::Context& ctx) override { return Share(ctx, false, true); }
  Status OnAdminTokenRefused(const zv::Context& ctx, bool wait) override { return Share(ctx, true, wait); }

 private:
  // How long a refused caller waits for the rejoin it shares.
  static constexpr std::chrono::seconds kRefusalWait{30};

  // Joins the round in flight, or shares the last one during its
  // cool-down, or starts a new one on the executor's thread; then waits for
  // its result (when asked to) until `ctx` ends or kRefusalWait passes.
  Status Share(const zv::Context& ctx, bool confirm, bool wait) {
    auto& r = *rounds_;
    std::shared_ptr<Round> round;
    {
      std::unique_lock lock(r.mu);
      if (r.stopping) return Fail(zv::Error("access client is closing; no rejoin"));
      const auto now = std::chrono::steady_clock::now();
      if (r.current) {
        round = r.current;
      } else if (r.last && now - r.last_end < core_->RejoinCooldown()) {
        return r.last->result;
      } else {
        round = std::make_shared<Round>();
        round->confirm = confirm;
        r.current = round;
        if (!worker_.joinable()) {
          worker_ = std::thread([rounds = rounds_, core = core_, lifetime = lifetime_] { Work(rounds, core, lifetime); });
        }
        r.cv.notify_all();
      }
      if (!wait) return Ok();
      // Waits in slices so that the end of `ctx` is seen without a hook.
      const auto give_up = now + kRefusalWait;
      while (!round->done && !ctx.Err() && std::chrono::steady_clock::now() < give_up) {
        r.cv.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (round->done) return round->result;
    }
    if (ctx.Err()) return Fail(*ctx.Err());
    return Fail(zv::Error("rejoin still running", ErrorKind::kDeadlineExceeded));
  }

  // The executor's thread: runs one round at a time until it stops.
  static void Work(const std::shared_ptr<Rounds>& rounds, const std::shared_ptr<JoinCore>& core,
                   const zv::Context& lifetime) {
    auto& r = *rounds;
    std::unique_lock lock(r.mu);
    for (;;) {
      r.cv.wait(lock, [&] { return r.stopping || (r.current && !r.current->started); });
      if (r.stopping) {
        if (r.current) {
          r.current->result = Fail(zv::Error("access client is closing; no rejoin"));
          r.current->done = true;
          r.cv.notify_all();
        }
        return;
      }
      auto round = r.current;
      round->started = true;
      lock.unlock();
      Status result = round->confirm ? core->RejoinIfRefused(lifetime) : core->RejoinAndUpdate(lifetime);
      lock.lock();
      round->result = std::move(result);
      round->done = true;
      r.last = round;
      r.last_end = std::chrono::steady_clock::now();
      r.current.reset();
      r.cv.notify_all();
    }
  }

  const std::shared_ptr<JoinCore> core_;
  zv::Context lifetime_ = zv::Context::Background();
  zv::CancelFunc end_lifetime_;
  const std::shared_ptr<Rounds> rounds_ = std::make_shared<Rounds>();
  std::thread worker_;  // started by the first round; guarded by rounds_->mu
};

}  // namespace

std::shared_ptr<JoinExecutor> NewJoinExecutor(credentials::CredentialsPtr creds, JoinSettings settings) {
  return std::make_shared<JoiningExecutor>(std::move(creds), std::move(settings));
}

std::shared_ptr<JoinExecutor> NewEmptyJoinExecutor() { return std::make_shared<EmptyExecutor>(); }

}  // namespace zv::accessclient::join
