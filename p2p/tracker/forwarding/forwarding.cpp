#include "p2p/tracker/forwarding/forwarding.h"

#include <grpcpp/client_context.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>

#include "commons/log/logger.h"
#include "p2p/common/auth/authentication.h"
#include "platform/format/format.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::tracker::forwarding {
namespace {

using google::protobuf::Message;

// The call's context for the leader: only the two tokens of the peer's
// call are passed on, each with its first value.
zv::Context RefreshOutgoingMetadata(const zv::Context& ctx) {
  zv::Context out = ctx;
  const auto* md = platform::grpcutil::IncomingMetadata(ctx);
  if (md == nullptr) return out;
  for (auto key : {common::authentication::kSystemAuthKey, common::authentication::kUserAuthKey}) {
    auto it = md->find(std::string(key));
    if (it != md->end()) out = platform::grpcutil::AppendToOutgoingMetadata(out, std::string(key), it->second);
  }
  return out;
}

class Proxy final : public GrpcProxy {
 public:
  Proxy(const zv::Context& ctx, common::config::LoggerBearer& loggers, std::shared_ptr<service::HaService> ha,
        std::shared_ptr<grpc::Channel> conn, std::string resource, common::retry::Sleeper sleep)
      : ctx_(ctx),
        logger_(loggers.GetLogger(zv::format::Sprintf("grpc-proxy-%s", resource))),
        conn_(std::move(conn)),
        ha_(std::move(ha)),
        resource_(std::move(resource)),
        sleep_(std::move(sleep)) {}

  grpc::Status ProxyRequest(const zv::Context& ctx, const std::string& method, const Message& request,
                            Message* response) override {
    const std::string full = zv::format::Sprintf("/%s/%s", resource_, method);
    const auto leader = ha_->CachedLeader();
    logger_->Infofc(ctx, "Proxying method %s request to host %s, ", method, leader ? leader->Address : "");
    if (auto st = ha_->HandleStaleLeader(ctx); !st) logger_->Errorfc(ctx, "Couldn't verify leader %+v", st.error());
    const std::int64_t revision = ha_->GetRevision(ctx);
    grpc::Status last;
    auto attempt = [&]() -> zv::Status {
      response->Clear();
      last = Invoke(RefreshOutgoingMetadata(ctx), full, request, response);
      if (last.ok()) return zv::Ok();
      logger_->Debugfc(ctx, "Grpc error when proxying request, retry in action. error %v", last.error_message());
      return zv::Fail(zv::Error(last.error_message()));
    };
    auto st = common::retry::Retry(ctx, 2, std::chrono::seconds(2), std::chrono::seconds(2), attempt, sleep_);
    if (st) return grpc::Status::OK;
    logger_->Errorfc(ctx, "Grpc error when proxying request with status %v, error %+v", static_cast<int>(last.error_code()),
                     last.error_message());
    if (last.error_code() == grpc::StatusCode::UNAVAILABLE) {
      logger_->Debugfc(ctx, "Reporting error to ha daemon");
      ha_->ReportErrorToDaemon(ctx, revision);
    }
    return last;
  }

  std::shared_ptr<grpc::Channel> Connection() const override { return conn_; }

 private:
  grpc::Status Invoke(const zv::Context& ctx, const std::string& full, const Message& request, Message* response) {
    if (!conn_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no connection to the leader");
    grpc::ClientContext call;
    platform::grpcutil::PrepareClientContext(ctx, call, kForwardTimeout);
    // The end of the peer's call ends the forwarded one.
    auto on_done = ctx.OnDone([&call] { call.TryCancel(); });
    const grpc::internal::RpcMethod rpc(full.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    auto st = grpc::internal::BlockingUnaryCall<Message, Message>(conn_.get(), rpc, &call, request, response);
    on_done.Reset();
    return st;
  }

  zv::Context ctx_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<service::HaService> ha_;
  std::string resource_;
  common::retry::Sleeper sleep_;
};

}  // namespace

std::shared_ptr<GrpcProxy> NewGrpcProxy(const zv::Context& ctx, common::config::LoggerBearer& loggers,
                                        std::shared_ptr<service::HaService> ha, std::shared_ptr<grpc::Channel> conn,
                                        std::string resource_path, common::retry::Sleeper sleep) {
  return std::make_shared<Proxy>(ctx, loggers, std::move(ha), std::move(conn), std::move(resource_path),
                                 std::move(sleep));
}

#define ZV_FORWARD(Op, Req, Resp)                                                         \
  grpc::Status PeerProxyService::Op(const zv::Context& ctx, const pb::Req& r, pb::Resp* out) { \
    return proxy_->ProxyRequest(ctx, #Op, r, out);                                        \
  }
ZV_FORWARD(RegisterPeer, RegisterPeerRequest, RegisterPeerResponse)
ZV_FORWARD(PeerAvailable, PeerAvailableRequest, PeerAvailableResponse)
ZV_FORWARD(PeerUnavailable, PeerUnavailableRequest, PeerUnavailableResponse)
ZV_FORWARD(PeersInfo, GetPeersInfoRequest, GetPeersInfoResponse)
ZV_FORWARD(MorePeers, GetMorePeersRequest, GetMorePeersResponse)
ZV_FORWARD(ReportPiece, ReportPieceRequest, ReportPieceResponse)
ZV_FORWARD(ReportFile, ReportFileRequest, ReportFileResponse)
ZV_FORWARD(ReportDeletedFile, ReportDeletedFileRequest, ReportDeletedFileResponse)
#undef ZV_FORWARD

}  // namespace zv::p2p::tracker::forwarding
