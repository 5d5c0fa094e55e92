// The peer-tracking service and its leader/follower switch.
#include <mutex>

#include "commons/log/logger.h"
#include "p2p/common/bootstrap/bootstrap.h"
#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/util/misc.h"
#include "p2p/tracker/forwarding/forwarding.h"
#include "p2p/tracker/handlers/handlers.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::tracker::handlers {
namespace {

using common::grpcerror::ToStatus;

// Where calls go: the local registry, or the leader through a proxy. The
// connection is kept so that the next switch closes it.
struct Target {
  bool is_proxy = false;
  std::shared_ptr<forwarding::PeerProxyService> proxy;
  std::shared_ptr<grpc::Channel> conn;
};

template <class T>
grpc::Status Answer(zv::Result<T> r, T* out) {
  if (!r) return ToStatus(r.error());
  *out = std::move(*r);
  return grpc::Status::OK;
}

class PeerHandler final : public pb::PeerTrackingResource::Service {
 public:
  PeerHandler(const zv::Context& ctx, common::config::LoggerBearer& loggers,
              std::shared_ptr<service::PeerService> peers, std::shared_ptr<service::HaService> ha,
              common::retry::Sleeper sleep)
      : ctx_(ctx),
        loggers_(loggers),
        logger_(loggers.GetLogger("resource")),
        peers_(std::move(peers)),
        ha_(std::move(ha)),
        sleep_(std::move(sleep)),
        target_(std::make_shared<const Target>()) {}

  void OnFollower(const zv::Context& ctx, std::shared_ptr<grpc::Channel> conn) {
    auto proxy = forwarding::NewGrpcProxy(ctx_, loggers_, ha_, conn, forwarding::kPeerTrackingResource, sleep_);
    auto next = std::make_shared<Target>();
    next->is_proxy = true;
    next->proxy = std::make_shared<forwarding::PeerProxyService>(proxy);
    next->conn = std::move(conn);
    auto previous = Swap(next);
    if (previous->conn) {
      auto old = previous->conn;
      common::bootstrap::CloseConnection(ctx, *logger_, old);
    }
  }

  void OnLeader(const zv::Context& ctx) {
    peers_->Refresh(ctx);
    auto previous = Swap(std::make_shared<Target>());
    if (previous->conn) {
      auto old = previous->conn;
      common::bootstrap::CloseConnection(ctx, *logger_, old);
    }
  }

  grpc::Status RegisterPeer(grpc::ServerContext* sc, const pb::RegisterPeerRequest* r,
                            pb::RegisterPeerResponse* out) override {
    auto ctx = Ctx(sc);
    auto t = Current();
    if (t->is_proxy) return t->proxy->RegisterPeer(ctx, *r, out);
    std::vector<pb::File> files(r->files().begin(), r->files().end());
    return Answer(peers_->RegisterPeer(ctx, r->client_url(), files, r->cache_max_files(), r->cache_max_bytes(),
                                       r->version()),
                  out);
  }
  grpc::Status PeerAvailable(grpc::ServerContext* sc, const pb::PeerAvailableRequest* r,
                             pb::PeerAvailableResponse* out) override {
    auto ctx = Ctx(sc);
    auto t = Current();
    if (t->is_proxy) return t->proxy->PeerAvailable(ctx, *r, out);
    return Answer(peers_->PeerAvailable(ctx, r->peer_url()), out);
  }
  grpc::Status PeerUnavailable(grpc::ServerContext* sc, const pb::PeerUnavailableRequest* r,
                               pb::PeerUnavailableResponse* out) override {
    auto ctx = Ctx(sc);
    auto t = Current();
    if (t->is_proxy) return t->proxy->PeerUnavailable(ctx, *r, out);
    return Answer(peers_->PeerUnavailable(ctx, r->peer_url()), out);
  }
  grpc::Status PeersInfo(grpc::ServerContext* sc, const pb::GetPeersInfoRequest* r,
                         pb::GetPeersInfoResponse* out) override {
    auto ctx = Ctx(sc);
    auto t = Current();
    if (t->is_proxy) return t->proxy->PeersInfo(ctx, *r, out);
    return Answer(peers_->GetPeersInfo(ctx, r->client_url(), r->filename(), r->checksum()), out);
  }
  grpc::Status MorePeers(grpc::ServerContext* sc, const pb::GetMorePeersRequest* r,
                         pb::GetMorePeersResponse* out) override {
    auto ctx = Ctx(sc);
    auto t = Current();
    if (t->is_proxy) return t->proxy->MorePeers(ctx, *r, out);
    auto peers = peers_->GetMorePeers(ctx, r->client_url(), r->filename(), r->checksum());
    if (!peers) return ToStatus(peers.error());
    pb::GetMorePeersResponse resp;
    for (auto& p : *peers) *resp.add_peers() = std::move(p);
    *out = std::move(resp);
    return grpc::Status::OK;
  }
  grpc::Status ReportPiece(grpc::ServerContext* sc, const pb::ReportPieceRequest* r,
                           pb::ReportPieceResponse* out) override {
    auto ctx = Ctx(sc);
    auto t = Current();
    if (t->is_proxy) return t->proxy->ReportPiece(ctx, *r, out);
    auto typed = common::packagetype::ContextWithPackageType(ctx, r->package_type());
    return Answer(peers_->ReportPiece(typed, r->peer_url(), r->filename(), r->checksum(), r->piece_number()), out);
  }
  grpc::Status ReportFile(grpc::ServerContext* sc, const pb::ReportFileRequest* r,
                          pb::ReportFileResponse* out) override {
    auto ctx = Ctx(sc);
    auto t = Current();
    if (t->is_proxy) return t->proxy->ReportFile(ctx, *r, out);
    return Answer(peers_->ReportFile(ctx, r->peer_url(), r->filename(), r->checksum(), r->bitfield(), r->size()), out);
  }
  grpc::Status ReportDeletedFile(grpc::ServerContext* sc, const pb::ReportDeletedFileRequest* r,
                                 pb::ReportDeletedFileResponse* out) override {
    auto ctx = Ctx(sc);
    auto t = Current();
    if (t->is_proxy) return t->proxy->ReportDeletedFile(ctx, *r, out);
    return Answer(peers_->DeleteFile(ctx, r->peer_url(), r->filename()), out);
  }

 private:
  zv::Context Ctx(grpc::ServerContext* sc) const { return platform::grpcutil::CallContext(ctx_, *sc); }
  std::shared_ptr<const Target> Current() const {
    std::lock_guard lock(mu_);
    return target_;
  }
  std::shared_ptr<const Target> Swap(std::shared_ptr<const Target> next) {
    std::lock_guard lock(mu_);
    std::swap(target_, next);
    return next;
  }

  zv::Context ctx_;
  common::config::LoggerBearer& loggers_;
  std::shared_ptr<commons::log::Logger> logger_;
  std::shared_ptr<service::PeerService> peers_;
  std::shared_ptr<service::HaService> ha_;
  common::retry::Sleeper sleep_;
  mutable std::mutex mu_;
  std::shared_ptr<const Target> target_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<pb::PeerTrackingResource::Service> InitPeerHandler(const zv::Context& ctx,
                                                                   common::config::LoggerBearer& loggers,
                                                                   std::shared_ptr<service::PeerService> peers,
                                                                   std::shared_ptr<service::HaService> ha,
                                                                   common::retry::Sleeper sleep) {
  auto h = std::make_shared<PeerHandler>(ctx, loggers, std::move(peers), ha, std::move(sleep));
  std::weak_ptr<PeerHandler> weak = h;
  ha->RegisterLeaderHandler(ctx, [weak](const zv::Context& c) {
    if (auto self = weak.lock()) self->OnLeader(c);
  });
  ha->RegisterProxyHandler(ctx, [weak](const zv::Context& c, std::shared_ptr<grpc::Channel> conn) {
    if (auto self = weak.lock()) self->OnFollower(c, std::move(conn));
  });
  return h;
}

}  // namespace zv::p2p::tracker::handlers
