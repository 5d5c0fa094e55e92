// The tracker's peer-tracking gRPC service over the tracker core's registry,
// on a loopback port, recording what every call carried. For the tests of
// the peer's tracker client, watch folder and download engine.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/service/peer_service.h"
#include "p2p/tracker/service/tests/doubles.h"
#include "peer_tracking.grpc.pb.h"
#include "platform/grpcutil/metadata.h"

namespace zv::p2p::client::peer::tracker::testing {

namespace pb = com::zorvik::p2p::v1::tracker;

class TrackingServer final : public pb::PeerTrackingResource::Service {
 public:
  TrackingServer() {
    registry = p2p::tracker::service::NewPeerService(p2p::tracker::service::testing::Config(), loggers_, nullptr,
                                                     std::make_shared<p2p::tracker::service::testing::Auth>(), nullptr);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~TrackingServer() override { server_->Shutdown(); }

  std::shared_ptr<pb::PeerTrackingResource::StubInterface> Stub() {
    return pb::PeerTrackingResource::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }

  // One line per call: "<method> <system-auth>".
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::size_t Count(const std::string& method) {
    std::size_t n = 0;
    for (const auto& c : Calls()) n += c.rfind(method + " ", 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<pb::RegisterPeerRequest> Registrations() {
    std::lock_guard<std::mutex> lock(mu_);
    return registrations_;
  }
  std::vector<pb::ReportFileRequest> FileReports() {
    std::lock_guard<std::mutex> lock(mu_);
    return file_reports_;
  }
  std::vector<std::string> Deleted() {
    std::lock_guard<std::mutex> lock(mu_);
    return deleted_;
  }

  std::shared_ptr<p2p::tracker::service::PeerService> registry;
  std::atomic<int> refuse_registrations{0};  // the next n registrations fail

  grpc::Status RegisterPeer(grpc::ServerContext* c, const pb::RegisterPeerRequest* req,
                            pb::RegisterPeerResponse* resp) override {
    Record("RegisterPeer", c);
    if (refuse_registrations > 0) {
      --refuse_registrations;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "tracker not ready");
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      registrations_.push_back(*req);
    }
    std::vector<pb::File> files(req->files().begin(), req->files().end());
    return Answer(registry->RegisterPeer(Ctx(c), req->client_url(), files, req->cache_max_files(),
                                         req->cache_max_bytes(), req->version()),
                  resp);
  }
  grpc::Status PeerAvailable(grpc::ServerContext* c, const pb::PeerAvailableRequest* req,
                             pb::PeerAvailableResponse* resp) override {
    Record("PeerAvailable", c);
    return Answer(registry->PeerAvailable(Ctx(c), req->peer_url()), resp);
  }
  grpc::Status PeerUnavailable(grpc::ServerContext* c, const pb::PeerUnavailableRequest* req,
                               pb::PeerUnavailableResponse* resp) override {
    Record("PeerUnavailable", c);
    return Answer(registry->PeerUnavailable(Ctx(c), req->peer_url()), resp);
  }
  grpc::Status PeersInfo(grpc::ServerContext* c, const pb::GetPeersInfoRequest* req,
                         pb::GetPeersInfoResponse* resp) override {
    Record("PeersInfo", c);
    return Answer(registry->GetPeersInfo(Ctx(c), req->client_url(), req->filename(), req->checksum()), resp);
  }
  grpc::Status MorePeers(grpc::ServerContext* c, const pb::GetMorePeersRequest* req,
                         pb::GetMorePeersResponse* resp) override {
    Record("MorePeers", c);
    auto peers = registry->GetMorePeers(Ctx(c), req->client_url(), req->filename(), req->checksum());
    if (!peers) return grpc::Status(grpc::StatusCode::UNKNOWN, peers.error().Text());
    for (auto& p : *peers) *resp->add_peers() = std::move(p);
    return grpc::Status::OK;
  }
  grpc::Status ReportFile(grpc::ServerContext* c, const pb::ReportFileRequest* req,
                          pb::ReportFileResponse* resp) override {
    Record("ReportFile", c);
    {
      std::lock_guard<std::mutex> lock(mu_);
      file_reports_.push_back(*req);
    }
    return Answer(registry->ReportFile(Ctx(c), req->peer_url(), req->filename(), req->checksum(), req->bitfield(),
                                       req->size()),
                  resp);
  }
  grpc::Status ReportDeletedFile(grpc::ServerContext* c, const pb::ReportDeletedFileRequest* req,
                                 pb::ReportDeletedFileResponse* resp) override {
    Record("ReportDeletedFile", c);
    {
      std::lock_guard<std::mutex> lock(mu_);
      deleted_.push_back(req->filename());
    }
    return Answer(registry->DeleteFile(Ctx(c), req->peer_url(), req->filename()), resp);
  }
  grpc::Status ReportPiece(grpc::ServerContext* c, const pb::ReportPieceRequest* req,
                           pb::ReportPieceResponse* resp) override {
    Record("ReportPiece", c);
    return Answer(registry->ReportPiece(Ctx(c), req->peer_url(), req->filename(), req->checksum(),
                                        req->piece_number()),
                  resp);
  }

 private:
  static zv::Context Ctx(grpc::ServerContext* c) {
    return platform::grpcutil::WithIncomingMetadata(zv::Context::Background(), *c);
  }
  void Record(const std::string& method, grpc::ServerContext* c) {
    std::string token;
    auto it = c->client_metadata().find("system-auth");
    if (it != c->client_metadata().end()) token.assign(it->second.data(), it->second.size());
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(method + " " + token);
  }
  template <class R>
  static grpc::Status Answer(zv::Result<R> r, R* out) {
    if (!r) return grpc::Status(grpc::StatusCode::UNKNOWN, r.error().Text());
    *out = std::move(*r);
    return grpc::Status::OK;
  }

  common::testing::Loggers loggers_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<pb::RegisterPeerRequest> registrations_;
  std::vector<pb::ReportFileRequest> file_reports_;
  std::vector<std::string> deleted_;
};

}  // namespace zv::p2p::client::peer::tracker::testing
