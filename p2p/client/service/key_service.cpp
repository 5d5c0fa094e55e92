#include "p2p/client/service/key_service.h"

#include "p2p/client/service/key_util.h"
#include "p2p/common/auth/authentication.h"
#include "p2p/common/proto/grpc_error.h"
#include "platform/format/format.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::client::service {
namespace {

namespace pb = com::zorvik::p2p::v1::tracker;

class KeyServiceImpl final : public KeyService {
 public:
  KeyServiceImpl(common::config::LoggerBearer& loggers, std::shared_ptr<config::ClientConfig> cfg,
                 std::shared_ptr<JoinStub> join_client, KeyServiceOptions opts)
      : logger_(loggers.GetLogger("key-service")),
        cfg_(std::move(cfg)),
        join_client_(std::move(join_client)),
        opts_(std::move(opts)) {
    if (!opts_.now_millis) opts_.now_millis = keyutil::NowUtcMillis;
  }
  ~KeyServiceImpl() override { Close(zv::Context::Background()); }

  zv::Context AttachTokenToContext(const zv::Context& ctx) override {
    std::shared_lock lock(token_mu_);
    return platform::grpcutil::AppendToOutgoingMetadata(ctx, std::string(common::authentication::kSystemAuthKey), token_);
  }

  void Close(const zv::Context&) override {
    std::lock_guard<std::mutex> lock(daemon_mu_);
    if (cancel_) cancel_();
    if (daemon_.joinable()) daemon_.join();
  }

  zv::Status JoinDaemon(const zv::Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(daemon_mu_);
      if (daemon_.joinable()) return zv::Fail(zv::Error("join daemon already started"));
    }
    if (auto st = Join(ctx); !st) return zv::Fail(zv::Errorf("init application join request failed %+v", st.error()));
    std::lock_guard<std::mutex> lock(daemon_mu_);
    auto [daemon_ctx, cancel] = zv::WithCancel(ctx);
    cancel_ = cancel;
    daemon_ = std::thread([this, daemon_ctx = daemon_ctx] { Refresh(daemon_ctx); });
    return zv::Ok();
  }

 private:
  zv::Result<std::string> RequestToJoin(const zv::Context& ctx) {
    auto token = keyutil::CreateTokenWithSignedPayload(keyutil::JoinClaims(opts_.now_millis(), cfg_->GetSelfGrpcAddress()),
                                                       cfg_->GetJoinKey());
    if (!token) return zv::Fail(token.error());
    pb::ExchangeAuthRequest req;
    req.set_join_token(*token);
    pb::ExchangeAuthResponse resp;
    grpc::ClientContext call;
    platform::grpcutil::PrepareClientContext(ctx, call, cfg_->GetMaximumCallTimeout());
    grpc::Status st = join_client_->ExchangeAuth(&call, req, &resp);
    if (!st.ok()) return zv::Fail(common::grpcerror::FromStatus(st));
    return resp.access_token();
  }

  zv::Status Join(const zv::Context& ctx) {
    auto token = RequestToJoin(ctx);
    if (!token) {
      logger_->Errorfc(ctx, "couldn't join to peers network %+v", token.error());
      return zv::Fail(token.error());
    }
    logger_->Infofc(ctx, "joined to tracker %s successfully", cfg_->GetTrackerUrl());
    std::unique_lock lock(token_mu_);
    token_ = std::move(*token);
    return zv::Ok();
  }

  void Refresh(const zv::Context& ctx) {
    // Waits end early when the daemon is closed, so that Close never waits
    // for a whole retry series.
    const common::retry::Sleeper sleep = [ctx](std::chrono::nanoseconds d) {
      (void)ctx.WaitFor(std::chrono::duration_cast<zv::Context::Clock::duration>(d));
    };
    for (;;) {
      if (ctx.WaitFor(std::chrono::duration_cast<zv::Context::Clock::duration>(opts_.interval))) {
        logger_->Debugfc(ctx, "stopping join daemon %+v", ctx.Err().value_or(zv::Error("")));
        return;
      }
      const auto max_delay = cfg_->GetMaximumErrorDelay();
      auto st = common::retry::Retry(
          ctx, static_cast<int>(cfg_->GetMaximumNumberOfCallRetries()), max_delay / 32, max_delay,
          [&]() -> zv::Status {
            if (ctx.Done()) return zv::Ok();
            return Join(ctx);
          },
          sleep);
      // The peer keeps serving with its current token; the next interval
      // tries again.
      if (!st) logger_->Errorfc(ctx, "all attempts to register on tracker failed %+v", st.error());
    }
  }

  const std::shared_ptr<commons::log::Logger> logger_;
  const std::shared_ptr<config::ClientConfig> cfg_;
  const std::shared_ptr<JoinStub> join_client_;
  KeyServiceOptions opts_;
  std::shared_mutex token_mu_;
  std::string token_;  // GUARDED_BY(token_mu_)
  std::mutex daemon_mu_;
  zv::CancelFunc cancel_;  // GUARDED_BY(daemon_mu_)
  std::thread daemon_;     // GUARDED_BY(daemon_mu_)
};

}  // namespace

config::FindIpFunc FindIpWith(std::shared_ptr<JoinStub> join_client, std::chrono::nanoseconds timeout) {
  return [join_client = std::move(join_client), timeout](const zv::Context& ctx) -> zv::Result<std::string> {
    pb::FindIpRequest req;
    pb::FindIpResponse resp;
    grpc::ClientContext call;
    platform::grpcutil::PrepareClientContext(ctx, call, timeout);
    if (auto st = join_client->FindIp(&call, req, &resp); !st.ok()) return zv::Fail(common::grpcerror::FromStatus(st));
    return resp.ip();
  };
}

std::shared_ptr<KeyService> NewKeyService(common::config::LoggerBearer& loggers,
                                          std::shared_ptr<config::ClientConfig> cfg,
                                          std::shared_ptr<JoinStub> join_client, KeyServiceOptions opts) {
  return std::make_shared<KeyServiceImpl>(loggers, std::move(cfg), std::move(join_client), std::move(opts));
}

}  // namespace zv::p2p::client::service
