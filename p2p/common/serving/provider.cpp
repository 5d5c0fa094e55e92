#include "p2p/common/serving/provider.h"

#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/sync_stream.h>

#include <chrono>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/serving/wire_buffers.h"
#include "p2p/common/serving/throttle.h"
#include "p2p/common/util/sanitize.h"
#include "platform/format/format.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::common::handler {
namespace {

using Clock = std::chrono::steady_clock;

// GetPiece's place among the service's methods, in the order of the proto.
constexpr int kGetPieceMethod = 1;
using PieceStream = grpc::ServerSplitStreamer<pb::GetPieceRequest, grpc::ByteBuffer>;
using PieceHandler = grpc::internal::SplitServerStreamingHandler<pb::GetPieceRequest, grpc::ByteBuffer>;

// Gives the work token back on every way out of a call.
class TokenHold {
 public:
  explicit TokenHold(throttle::WorkToken& t) : t_(t) {}
  ~TokenHold() { t_.Return(); }
  TokenHold(const TokenHold&) = delete;
  TokenHold& operator=(const TokenHold&) = delete;

 private:
  throttle::WorkToken& t_;
};

class FileProviderHandler final : public pb::ProviderResource::Service {
 public:
  FileProviderHandler(zv::Context ctx, std::shared_ptr<const config::CommonConfig> cfg,
                      std::shared_ptr<zv::commons::log::Logger> logger, std::shared_ptr<file::FileService> files,
                      std::shared_ptr<authentication::CommonAuthService> auth)
      : ctx_(std::move(ctx)),
        cfg_(std::move(cfg)),
        logger_(std::move(logger)),
        files_(std::move(files)),
        tokens_(throttle::NewWorkToken(*cfg_)),
        auth_(std::move(auth)) {
    // Sub-pieces go out as byte buffers over the piece's own memory, not
    // through a message that would copy them twice. The client still sends
    // one request and reads GetPieceResponse messages.
    MarkMethodStreamed(kGetPieceMethod, new PieceHandler([this](grpc::ServerContext* call, PieceStream* stream) {
                         pb::GetPieceRequest req;
                         if (!stream->Read(&req)) return grpc::Status(grpc::StatusCode::INTERNAL, "No payload");
                         return StreamPiece(call, &req, stream);
                       }));
  }

  grpc::Status GetMetaInfo(grpc::ServerContext* call, const pb::GetMetaInfoRequest* req,
                           pb::GetMetaInfoResponse* resp) override {
    const auto start = Clock::now();
    const zv::Context ctx = zv::platform::grpcutil::CallContext(ctx_, *call);
    const std::string name = sanitize::Path(req->filename());
    // The token must name the file that is served: the sanitised name.
    if (auto st = auth_->AssertDownloadPathMatchToken(ctx, name); !st) {
      logger_->Debugfc(ctx, "Error validating token for filename %s, error %+v", req->filename(), st.error());
      return grpcerror::ToStatus(zv::Errorf("can't calculate metadata for %s, Authentication failed %+v",
                                            req->filename(), st.error()));
    }
    logger_->Debugfc(ctx, "Processing GetMetaInfo for %s", name);
    auto info = files_->CalcPiecesAndFileChecksum(ctx, name);
    if (!info) return grpcerror::ToStatus(info.error());
    *resp = PrepareMetaInfo(info->Pieces, info->Checksum);
    logger_->Debugfc(ctx, "Found %d pieces with file checksum %s and size %d in %v", resp->pieces_size(),
                     zv::commons::crypto::primitives::HexEncode(info->Checksum), info->Size, Clock::now() - start);
    return grpc::Status::OK;
  }

  grpc::Status StreamPiece(grpc::ServerContext* call, const pb::GetPieceRequest* req, PieceStream* writer) {
    const auto start = Clock::now();
    if (!tokens_->ImmediatelyGet()) {
      return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                          zv::format::Sprintf("maximum workers reached (%d)", cfg_->GetMaximumPeersToServe()));
    }
    TokenHold hold(*tokens_);
    const zv::Context ctx = zv::platform::grpcutil::CallContext(ctx_, *call);
    const std::string name = sanitize::Path(req->filename());
    if (auto st = auth_->AssertDownloadPathMatchToken(ctx, name); !st) {
      return grpcerror::ToStatus(
          zv::Errorf("can't calculate metadata for %s, Authentication failed", req->filename()));
    }
    Clock::duration network{0};
    auto send = [&](std::string_view data, const file::PieceBytes& piece) -> zv::Status {
      const grpc::ByteBuffer msg = file::EncodePieceResponse(data, piece);
      const auto t0 = Clock::now();
      const bool ok = writer->Write(msg);
      network += Clock::now() - t0;
      if (!ok) return zv::Fail(zv::Error("the stream was closed by the receiver"));
      return zv::Ok();
    };
    auto st = files_->ReadPieceFromFile(ctx, name, req->piecenumber(), send);
    logger_->Tracefc(ctx, "Serving piece %d on %s in %v (network: %v)", req->piecenumber(), name,
                     Clock::now() - start, network);
    if (!st) return grpcerror::ToStatus(st.error());
    return grpc::Status::OK;
  }

 private:
  const zv::Context ctx_;
  const std::shared_ptr<const config::CommonConfig> cfg_;
  const std::shared_ptr<zv::commons::log::Logger> logger_;
  const std::shared_ptr<file::FileService> files_;
  const std::shared_ptr<throttle::WorkToken> tokens_;
  const std::shared_ptr<authentication::CommonAuthService> auth_;
};

}  // namespace

pb::GetMetaInfoResponse PrepareMetaInfo(const std::map<std::int64_t, store::MetaPiece>& pieces,
                                        const std::string& checksum) {
  pb::GetMetaInfoResponse out;
  out.set_checksum(checksum);
  for (const auto& [pos, piece] : pieces) {
    if (piece.Size == 0) continue;
    auto* meta = out.add_pieces();
    meta->set_pos(static_cast<std::int32_t>(pos));
    meta->set_checksum(piece.Checksum);
    if (piece.Size != byteutil::kPieceSize) meta->mutable_size()->set_value(static_cast<std::int32_t>(piece.Size));
  }
  return out;
}

std::unique_ptr<pb::ProviderResource::Service> NewFileProviderResource(
    const zv::Context& ctx, std::shared_ptr<const config::CommonConfig> cfg, config::LoggerBearer& loggers,
    std::shared_ptr<file::FileService> files, std::shared_ptr<authentication::CommonAuthService> auth) {
  return std::make_unique<FileProviderHandler>(ctx, std::move(cfg), loggers.GetLogger("file_handler"),
                                               std::move(files), std::move(auth));
}

}  // namespace zv::p2p::common::handler
