#include "p2p/client/peer/download/grpc_peer.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <mutex>

#include "file_provider.grpc.pb.h"
#include "p2p/client/peer/download/buffer_pool.h"
#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/serving/file_service.h"
#include "p2p/common/serving/wire_buffers.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::client::peer::download {

namespace {

// GetPiece read as raw byte buffers: the sub-pieces go from gRPC's slices
// into the piece without a message copy in between.
const std::string& GetPieceMethodName() {
  static const std::string name = std::string("/") + providerpb::ProviderResource::service_full_name() + "/GetPiece";
  return name;
}

// Cancels `call` when `ctx` ends, until destroyed. The context's callback
// may still be running when its registration is dropped, so the call is
// reached only under a lock that the destructor takes last.
class CancelOnDone {
 public:
  CancelOnDone(const zv::Context& ctx, grpc::ClientContext& call) : target_(std::make_shared<Target>()) {
    target_->call = &call;
    reg_ = ctx.OnDone([t = target_] {
      std::lock_guard<std::mutex> lock(t->mu);
      if (t->call != nullptr) t->call->TryCancel();
    });
  }
  ~CancelOnDone() {
    reg_.Reset();
    std::lock_guard<std::mutex> lock(target_->mu);
    target_->call = nullptr;
  }
  CancelOnDone(const CancelOnDone&) = delete;
  CancelOnDone& operator=(const CancelOnDone&) = delete;

 private:
  struct Target {
    std::mutex mu;
    grpc::ClientContext* call = nullptr;
  };
  std::shared_ptr<Target> target_;
  zv::ContextCallback reg_;
};

class GrpcConnection final : public PeerConnection {
 public:
  GrpcConnection(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<common::throttle::RateLimiter> throttle,
                 std::int64_t downloadRateLimit, std::chrono::nanoseconds timeout, std::shared_ptr<BufferPool> buffers)
      : channel_(std::move(channel)),
        stub_(providerpb::ProviderResource::NewStub(channel_)),
        getPiece_(GetPieceMethodName().c_str(), grpc::internal::RpcMethod::SERVER_STREAMING, channel_),
        throttle_(std::move(throttle)),
        downloadRateLimit_(downloadRateLimit),
        timeout_(timeout),
        buffers_(std::move(buffers)) {}

  zv::Result<providerpb::GetMetaInfoResponse> GetMetaInfo(const zv::Context& ctx, const std::string& filename) override {
    grpc::ClientContext call;
    zv::platform::grpcutil::PrepareClientContext(ctx, call, timeout_);
    CancelOnDone stop(ctx, call);
    providerpb::GetMetaInfoRequest req;
    req.set_filename(filename);
    providerpb::GetMetaInfoResponse resp;
    const auto status = stub_->GetMetaInfo(&call, req, &resp);
    if (!status.ok()) return std::unexpected(common::grpcerror::FromStatus(status));
    return resp;
  }

  zv::Result<Content> GetPiece(const zv::Context& ctx, const std::string& filename, std::int32_t pieceNumber,
                                   std::chrono::steady_clock::time_point* answered) override {
    grpc::ClientContext call;
    zv::platform::grpcutil::PrepareClientContext(ctx, call, timeout_);
    CancelOnDone stop(ctx, call);
    providerpb::GetPieceRequest req;
    req.set_filename(filename);
    req.set_piecenumber(pieceNumber);
    std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
        grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(channel_.get(), getPiece_, &call, req));
    grpc::ByteBuffer msg;
    std::vector<grpc::Slice> slices;
    std::string scratch;
    bool ended = false;
    auto piece = common::file::ReceivePieceFromStreaming(
        downloadRateLimit_, *throttle_, [&]() -> zv::Result<std::optional<std::vector<std::string_view>>> {
          std::vector<std::string_view> parts;
          // An unreadable message ends the reading, as a failed parse does
          // for the generated reader.
          const bool read = reader->Read(&msg);
          if (answered != nullptr) {
            *answered = std::chrono::steady_clock::now();
            answered = nullptr;
          }
          if (read && common::file::DecodePieceResponse(msg, slices, scratch, parts)) return parts;
          ended = true;
          const auto status = reader->Finish();
          if (!status.ok()) return std::unexpected(common::grpcerror::FromStatus(status));
          return std::nullopt;
        },
        buffers_->Take());
    if (!ended) {
      call.TryCancel();  // refused mid-stream: the stream must still be finished
      while (reader->Read(&msg)) {
      }
      (void)reader->Finish();
    }
    if (!piece) return std::unexpected(piece.error());
    return buffers_->Share(std::move(*piece));
  }

 private:
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<providerpb::ProviderResource::Stub> stub_;
  const grpc::internal::RpcMethod getPiece_;
  const std::shared_ptr<common::throttle::RateLimiter> throttle_;
  const std::int64_t downloadRateLimit_;
  const std::chrono::nanoseconds timeout_;
  const std::shared_ptr<BufferPool> buffers_;
};

}  // namespace

PeerConnector NewGrpcPeerConnector(ChannelFactory channels, std::shared_ptr<common::throttle::RateLimiter> throttle,
                                   std::int64_t downloadRateLimit, std::chrono::nanoseconds callTimeout) {
  // Room for the pieces in flight at once on a busy download (a few per
  // source) without holding more than 32 MiB idle.
  auto buffers = BufferPool::New(16);
  return [channels = std::move(channels), throttle = std::move(throttle), downloadRateLimit, callTimeout, buffers](
             const zv::Context& ctx, const std::string& url) -> zv::Result<std::shared_ptr<PeerConnection>> {
    auto channel = channels(ctx, url);
    if (!channel) return std::unexpected(channel.error());
    return std::make_shared<GrpcConnection>(std::move(*channel), throttle, downloadRateLimit, callTimeout, buffers);
  };
}

ChannelFactory TlsChannels(std::shared_ptr<service::certificate::ClientCertificateService> certs) {
  return [certs = std::move(certs)](const zv::Context& ctx, const std::string& url) {
    return service::certificate::InitGrpcTlsClient(ctx, *certs, url);
  };
}

}  // namespace zv::p2p::client::peer::download
