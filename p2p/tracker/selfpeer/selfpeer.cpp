#include "p2p/tracker/selfpeer/selfpeer.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "commons/log/logger.h"
#include "p2p/common/auth/authentication.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::tracker::selfpeer {
namespace {

using Clock = std::chrono::steady_clock;
// One report waits at most this long for the leader.
constexpr std::chrono::seconds kReportTimeout{30};

class Service final : public SelfPeerService, public std::enable_shared_from_this<Service> {
 public:
  Service(const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<service::HaService> ha,
          std::shared_ptr<service::JoinService> join, std::shared_ptr<config::TrackerConfig> cfg,
          ClientFactory factory)
      : ctx_(ctx),
        logger_(loggers.GetLogger("self-peer-service")),
        ha_(std::move(ha)),
        join_(std::move(join)),
        cfg_(std::move(cfg)),
        factory_(std::move(factory)) {}
  ~Service() override { StopReporting(); }

  void OnFollower(const zv::Context& ctx, std::shared_ptr<grpc::Channel> conn) {
    std::lock_guard op(op_mu_);
    StopLocked();
    ReplaceConnection(ctx, std::move(conn));
    StartLocked(ctx_);
  }

  void OnLeader(const zv::Context& ctx) {
    std::lock_guard op(op_mu_);
    StopLocked();
    ReplaceConnection(ctx, nullptr);
  }

  void StartReporting(const zv::Context& ctx) override {
    std::lock_guard op(op_mu_);
    StartLocked(ctx);
  }

  void StopReporting() override {
    std::lock_guard op(op_mu_);
    StopLocked();
  }

 private:
  // Keeps `conn` (none on a leader) with a client on it and closes the
  // connection held so far.
  void ReplaceConnection(const zv::Context& ctx, std::shared_ptr<grpc::Channel> conn) {
    std::shared_ptr<grpc::Channel> old;
    {
      std::lock_guard lock(mu_);
      old = std::move(conn_);
      client_ = conn ? std::shared_ptr<pb::TrackerPeersResource::StubInterface>(factory_(conn)) : nullptr;
      conn_ = std::move(conn);
    }
    if (old) common::bootstrap::CloseConnection(ctx, *logger_, old);
  }

  // Callers hold op_mu_, which orders starts and stops.
  void StartLocked(const zv::Context& ctx) {
    StopLocked();
    const std::string self = cfg_->GetSelfAddress();
    auto token = join_->CreatePeerWorkToken(ctx, self);
    if (!token) {
      logger_->Errorfc(ctx, "Couldn't create token for tracker peer reporter %+v", token.error());
      return;
    }
    std::lock_guard lock(mu_);
    if (!client_) return;
    auto [task_ctx, cancel] = zv::WithCancel(ctx);
    cancel_ = cancel;
    task_ = std::thread([this, task_ctx = task_ctx, client = client_, self, token = *token] {
      Report(task_ctx, client, self, token);
    });
  }

  void StopLocked() {
    std::thread task;
    {
      std::lock_guard lock(mu_);
      if (cancel_) cancel_();
      cancel_ = nullptr;
      task = std::move(task_);
    }
    if (task.joinable()) task.join();
  }

  void Report(const zv::Context& ctx, std::shared_ptr<pb::TrackerPeersResource::StubInterface> client,
              const std::string& self, std::string token) {
    const auto report_period = cfg_->GetReportTrackerAvailablePeriod();
    const auto refresh_period = cfg_->GetRefreshPeerTokenPeriod();
    auto next_report = Clock::now() + report_period;
    auto next_refresh = Clock::now() + refresh_period;
    while (true) {
      const auto wake = std::min(next_report, next_refresh);
      if (ctx.WaitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(wake - Clock::now()))) {
        if (ctx_.Done()) {
          logger_->Debugfc(ctx, "Stopping tracker self reporter due to %+v", std::string("context canceled"));
        } else {
          logger_->Debugfc(ctx, "Leader state changed, self reporter stopped");
        }
        return;
      }
      const auto now = Clock::now();
      if (now >= next_refresh) {
        next_refresh = now + refresh_period;
        auto fresh = join_->CreatePeerWorkToken(ctx, self);
        if (!fresh) {
          logger_->Errorfc(ctx, "Couldn't create token for tracker peer reporter %+v", fresh.error());
          return;
        }
        token = *fresh;  // the old token is dropped, not kept beside the new one
      }
      if (now >= next_report) {
        next_report = now + report_period;
        auto call_ctx = platform::grpcutil::AppendToOutgoingMetadata(
            ctx, std::string(common::authentication::kSystemAuthKey), token);
        grpc::ClientContext call;
        platform::grpcutil::PrepareClientContext(call_ctx, call, kReportTimeout);
        pb::ReportTrackerPeerAvailableRequest req;
        req.set_tracker_url(self);
        pb::ReportTrackerPeerAvailableResponse resp;
        auto st = client->ReportTrackerPeerAvailable(&call, req, &resp);
        if (!st.ok()) logger_->Errorfc(ctx, "Reporting tracker peer failed %+v", st.error_message());
      }
    }
  }

  zv::Context ctx_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<service::HaService> ha_;
  std::shared_ptr<service::JoinService> join_;
  std::shared_ptr<config::TrackerConfig> cfg_;
  ClientFactory factory_;
  std::mutex op_mu_;
  std::mutex mu_;
  std::shared_ptr<pb::TrackerPeersResource::StubInterface> client_;  // guarded by mu_
  std::shared_ptr<grpc::Channel> conn_;                              // guarded by mu_
  zv::CancelFunc cancel_;                                            // guarded by mu_
  std::thread task_;                                                 // guarded by mu_
};

}  // namespace

ClientFactory TrackerPeersClientFactory() {
  return [](std::shared_ptr<grpc::Channel> conn) -> std::unique_ptr<pb::TrackerPeersResource::StubInterface> {
    return pb::TrackerPeersResource::NewStub(conn);
  };
}

std::shared_ptr<SelfPeerService> InitSelfPeerService(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                                                     std::shared_ptr<service::HaService> ha,
                                                     std::shared_ptr<service::JoinService> join,
                                                     std::shared_ptr<config::TrackerConfig> cfg,
                                                     ClientFactory factory) {
  auto s = std::make_shared<Service>(ctx, loggers, ha, std::move(join), std::move(cfg), std::move(factory));
  std::weak_ptr<Service> weak = s;
  ha->RegisterProxyHandler(ctx, [weak](const zv::Context& c, std::shared_ptr<grpc::Channel> conn) {
    if (auto self = weak.lock()) self->OnFollower(c, std::move(conn));
  });
  ha->RegisterLeaderHandler(ctx, [weak](const zv::Context& c) {
    if (auto self = weak.lock()) self->OnLeader(c);
  });
  return s;
}

}  // namespace zv::p2p::tracker::selfpeer
