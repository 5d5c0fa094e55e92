// The gRPC connection to a provider on loopback: pieces in chunks, a busy
// provider, and a provider that vanishes in the middle of a piece.
#include "p2p/client/peer/download/grpc_peer.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <thread>

#include "file_provider.grpc.pb.h"
#include "p2p/common/proto/grpc_error.h"
#include "platform/testing/sync.h"

namespace zv::p2p::client::peer::download {
namespace {

const zv::Context kCtx = zv::Context::Background();

class ScriptedProvider final : public providerpb::ProviderResource::Service {
 public:
  std::atomic<bool> midPiece{false};
  grpc::Status GetMetaInfo(grpc::ServerContext*, const providerpb::GetMetaInfoRequest*,
                           providerpb::GetMetaInfoResponse* resp) override {
    resp->add_pieces()->set_pos(0);
    resp->set_checksum("sum");
    return grpc::Status::OK;
  }
  grpc::Status GetPiece(grpc::ServerContext* ctx, const providerpb::GetPieceRequest* req,
                        grpc::ServerWriter<providerpb::GetPieceResponse>* w) override {
    providerpb::GetPieceResponse r;
    switch (req->piecenumber()) {
      case 0:  // two chunks
        r.set_data("hello ");
        w->Write(r);
        r.set_data("world");
        w->Write(r);
        return grpc::Status::OK;
      case 1:
        return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
      default:  // one chunk, then the peer goes away
        r.set_data("half");
        w->Write(r);
        midPiece = true;
        (void)platform::testing::Eventually([&] { return ctx->IsCancelled(); });
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone");
    }
  }
};

class NoLimit final : public common::throttle::RateLimiter {
 public:
  void Use(std::int64_t) override {}
};

class GrpcPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&provider_);
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    url_ = "127.0.0.1:" + std::to_string(port);
    connector_ = NewGrpcPeerConnector(
        [](const zv::Context&, const std::string& url) -> zv::Result<std::shared_ptr<grpc::Channel>> {
          return grpc::CreateChannel(url, grpc::InsecureChannelCredentials());
        },
        std::make_shared<NoLimit>(), 0, std::chrono::seconds(30));
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }

  ScriptedProvider provider_;
  std::unique_ptr<grpc::Server> server_;
  std::string url_;
  PeerConnector connector_;
};

TEST_F(GrpcPeerTest, MetaPiecesAndRefusals) {
  auto conn = connector_(kCtx, url_);
  ASSERT_TRUE(conn);
  auto meta = (*conn)->GetMetaInfo(kCtx, "f");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->pieces_size(), 1);
  EXPECT_EQ(meta->checksum(), "sum");
  auto piece = (*conn)->GetPiece(kCtx, "f", 0, nullptr);
  ASSERT_TRUE(piece);
  EXPECT_EQ(**piece, "hello world");
  auto busy = (*conn)->GetPiece(kCtx, "f", 1, nullptr);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(common::grpcerror::IsResourceExhausted(&busy.error()));
}

TEST_F(GrpcPeerTest, PeerVanishingMidPieceIsAnError) {
  auto conn = connector_(kCtx, url_);
  ASSERT_TRUE(conn);
  std::thread stopper([this] {
    EXPECT_TRUE(platform::testing::Eventually([&] { return provider_.midPiece.load(); }));
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(50));
  });
  auto piece = (*conn)->GetPiece(kCtx, "f", 2, nullptr);
  stopper.join();
  ASSERT_FALSE(piece);
  EXPECT_FALSE(common::grpcerror::IsResourceExhausted(&piece.error()));
}

TEST_F(GrpcPeerTest, EndOfTheDownloadCancelsTheCall) {
  auto conn = connector_(kCtx, url_);
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = zv::WithCancel(kCtx);
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(platform::testing::Eventually([&] { return provider_.midPiece.load(); }));
    cancel();
  });
  auto piece = (*conn)->GetPiece(ctx, "f", 2, nullptr);
  canceller.join();
  EXPECT_FALSE(piece);
}

}  // namespace
}  // namespace zv::p2p::client::peer::download
