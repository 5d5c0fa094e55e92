#include "p2p/client/handler/handlers.h"

#include <grpcpp/grpcpp.h>

#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/util/misc.h"
#include "p2p/common/util/sanitize.h"
#include "platform/grpcutil/metadata.h"
#include "platform/http/client/client.h"

namespace zv::p2p::client::handler {

namespace {

namespace auth = common::authentication;

class ConsumerResource final : public consumerpb::ConsumerResource::Service {
 public:
  ConsumerResource(zv::Context ctx, std::shared_ptr<config::ClientConfig> cfg,
                   std::shared_ptr<peer::download::send::Service> sender, std::shared_ptr<service::KeyService> keys,
                   std::shared_ptr<auth::CommonAuthService> auth, std::shared_ptr<commons::log::Logger> logger)
      : ctx_(std::move(ctx)),
        cfg_(std::move(cfg)),
        sender_(std::move(sender)),
        keys_(std::move(keys)),
        auth_(std::move(auth)),
        logger_(std::move(logger)) {}

  grpc::Status Download(grpc::ServerContext* call, const consumerpb::DownloadRequest* req,
                        grpc::ServerWriter<consumerpb::DownloadResponse>* writer) override {
    const zv::Context incoming = zv::platform::grpcutil::CallContext(ctx_, *call);
    const std::string path = common::sanitize::Path(req->filename());
    std::string client = call->peer();
    if (client.empty()) client = kUnknownRpcClient;
    // The path token must name this very path: a token for any other file
    // opens nothing here, cached or not.
    auto token = auth::ExtractTokenFromContext(incoming, auth::kUserAuthKey);
    if (!token || token->empty()) {
      return common::grpcerror::ToStatus(zv::Error("error when extracting context metadata"));
    }
    if (auto st = auth_->AssertDownloadPathMatchToken(incoming, path); !st) {
      logger_->Debugfc(incoming, "Refused download of %s for %s: %v", path, client, st.error());
      return common::grpcerror::ToStatus(st.error());
    }
    auto target = ResolveDownloadTarget(cfg_->GetWatchFolder(), req->target(), path);
    if (!target) return common::grpcerror::ToStatus(target.error());
    zv::Context out = keys_->AttachTokenToContext(incoming);
    out = zv::platform::grpcutil::AppendToOutgoingMetadata(out, std::string(auth::kUserAuthKey), *token);
    out = common::packagetype::ContextWithPackageType(out, common::packagetype::kGeneric);
    auto st = sender_->DownloadFromPeersAndSendToClient(
        out, client, path, *target, [writer](std::string_view chunk, std::int64_t) -> zv::Status {
          consumerpb::DownloadResponse msg;
          msg.set_data(std::string(chunk));
          if (!writer->Write(msg)) return zv::Fail(zv::Error("the client stopped reading"));
          return zv::Ok();
        });
    if (!st) return common::grpcerror::ToStatus(st.error());
    return grpc::Status::OK;
  }

 private:
  const zv::Context ctx_;
  const std::shared_ptr<config::ClientConfig> cfg_;
  const std::shared_ptr<peer::download::send::Service> sender_;
  const std::shared_ptr<service::KeyService> keys_;
  const std::shared_ptr<auth::CommonAuthService> auth_;
  const std::shared_ptr<commons::log::Logger> logger_;
};

namespace randompb = com::zorvik::p2p::v1::common;

class RandomFileProvider final : public randompb::RandomFileProvider::Service {
 public:
  RandomFileProvider(zv::Context ctx, std::shared_ptr<service::networkinspect::NetworkInspectPeerService> peer,
                     std::shared_ptr<commons::log::Logger> logger)
      : ctx_(std::move(ctx)), peer_(std::move(peer)), logger_(std::move(logger)) {}

  grpc::Status DownloadPiece(grpc::ServerContext* call, const randompb::FilePieceRequest* req,
                             grpc::ServerWriter<randompb::FilePieceResponse>* writer) override {
    const zv::Context ctx = zv::platform::grpcutil::CallContext(ctx_, *call);
    auto st = peer_->Download(ctx, req->piece_number(), [writer](std::string_view data) -> zv::Status {
      randompb::FilePieceResponse msg;
      msg.set_data(std::string(data));
      if (!writer->Write(msg)) return zv::Fail(zv::Error("the client stopped reading"));
      return zv::Ok();
    });
    if (!st) {
      logger_->Errorfc(ctx, "Error handling download request. error: %+v", st.error());
      return common::grpcerror::ToStatus(st.error());
    }
    return grpc::Status::OK;
  }

 private:
  const zv::Context ctx_;
  const std::shared_ptr<service::networkinspect::NetworkInspectPeerService> peer_;
  const std::shared_ptr<commons::log::Logger> logger_;
};

}  // namespace

std::unique_ptr<com::zorvik::p2p::v1::common::RandomFileProvider::Service> NewRandomFileProvider(
    const zv::Context& ctx, std::shared_ptr<service::networkinspect::NetworkInspectPeerService> peer,
    std::shared_ptr<commons::log::Logger> logger) {
  return std::make_unique<RandomFileProvider>(ctx, std::move(peer), std::move(logger));
}

zv::Result<std::string> ResolveDownloadTarget(const std::string& watch_folder, const std::string& target,
                                              const std::string& path) {
  if (target.empty()) return std::string();
  if (target.front() == '/' || target.find("..") != std::string::npos) {
    return zv::Fail(zv::Error("download target " + target + " is outside the watch folder",
                                        zv::ErrorKind::kInvalidArgument));
  }
  auto joined = common::sanitize::JoinUnder(watch_folder, target);
  if (!joined) return zv::Fail(joined.error());
  // Every file in the watch folder is the cached copy of the repository path
  // it is named by; only the requested path's own place is the caller's.
  auto own = common::sanitize::JoinUnder(watch_folder, path);
  if (!own || *own != *joined) {
    return zv::Fail(zv::Errorf("download target %s is the cached copy of %s, which the path token for %s does not cover",
                               target, common::sanitize::Path(target), path)
                        .WithKind(zv::ErrorKind::kPermissionDenied));
  }
  return joined;
}

std::unique_ptr<consumerpb::ConsumerResource::Service> NewConsumerResource(
    const zv::Context& ctx, std::shared_ptr<config::ClientConfig> cfg,
    std::shared_ptr<peer::download::send::Service> sender, std::shared_ptr<service::KeyService> keys,
    std::shared_ptr<common::authentication::CommonAuthService> auth, std::shared_ptr<commons::log::Logger> logger) {
  return std::make_unique<ConsumerResource>(ctx, std::move(cfg), std::move(sender), std::move(keys), std::move(auth),
                                            std::move(logger));
}

void Ping(zv::platform::http::ResponseWriter& w, zv::platform::http::Request&) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("ok");
}

zv::platform::http::Middleware LocalClientsOnly() {
  namespace http = zv::platform::http;
  return [](http::ResponseWriter& w, http::Request& r, const http::Next& next) {
    std::string_view host = r.RemoteAddr();
    host = host.substr(0, host.rfind(':'));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && http::IsLoopbackHost(host)) return next(w, r);
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(404);
    (void)w.Write("404 page not found");
  };
}

}  // namespace zv::p2p::client::handler
