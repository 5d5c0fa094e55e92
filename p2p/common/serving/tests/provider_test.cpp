// The provider over gRPC on loopback, with an auth double that accepts the
// "user-auth" value "ok:" + the file name it is asked about.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <future>
#include <thread>

#include "fixtures.h"
#include "p2p/common/auth/http_error.h"
#include "p2p/common/proto/grpc_error.h"
#include "p2p/common/serving/provider.h"
#include "platform/grpcutil/metadata.h"
#include "platform/testing/sync.h"

namespace zv::p2p::common {
namespace {

using namespace std::chrono_literals;
namespace pb = com::zorvik::p2p::v1::client;

class PathAuth final : public authentication::CommonAuthService {
 public:
  std::vector<std::string> asked;
  std::mutex mu;
  zv::Status AssertDownloadPathMatchToken(const zv::Context& ctx, const std::string& path) override {
    {
      std::lock_guard l(mu);
      asked.push_back(path);
    }
    auto token = authentication::ExtractTokenFromContext(ctx, authentication::kUserAuthKey);
    if (!token) return zv::Fail(token.error());
    if (*token == "ok:" + path) return zv::Ok();
    return zv::Fail(httperror::UnauthorizedError(zv::Error("token path checksum mismatch")));
  }
  zv::Status AssertPeerSystemToken(const zv::Context&, const std::string&) override { return zv::Ok(); }
  zv::Status AssertToken(const zv::Context&, const std::string&, const accessclient::models::ServiceId&) override {
    return zv::Ok();
  }
};

class Provider : public ::testing::Test {
 protected:
  void Start() {
    files_ = file::NewFileService(zv::Context::Background(), cfg_, loggers_, store_);
    service_ = handler::NewFileProviderResource(zv::Context::Background(), cfg_, loggers_, files_, auth_);
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(service_.get());
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = pb::ProviderResource::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    store_->Release();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
  }
  std::unique_ptr<grpc::ClientContext> Call(const std::string& token) {
    auto c = std::make_unique<grpc::ClientContext>();
    if (!token.empty()) c->AddMetadata("user-auth", token);
    c->set_deadline(std::chrono::system_clock::now() + 60s);
    return c;
  }
  // The messages of one GetPiece, and its status.
  std::pair<std::vector<std::string>, grpc::Status> Piece(const std::string& name, int n, const std::string& token) {
    auto c = Call(token);
    pb::GetPieceRequest req;
    req.set_filename(name);
    req.set_piecenumber(n);
    auto reader = stub_->GetPiece(c.get(), req);
    std::vector<std::string> msgs;
    pb::GetPieceResponse msg;
    while (reader->Read(&msg)) msgs.push_back(msg.data());
    return {msgs, reader->Finish()};
  }

  std::shared_ptr<testing::Settings> cfg_ = std::make_shared<testing::Settings>();
  testing::Loggers loggers_;
  std::shared_ptr<testing::MemoryStore> store_ = std::make_shared<testing::MemoryStore>();
  std::shared_ptr<PathAuth> auth_ = std::make_shared<PathAuth>();
  std::shared_ptr<file::FileService> files_;
  std::unique_ptr<pb::ProviderResource::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::ProviderResource::Stub> stub_;
};

TEST_F(Provider, FiveMillionBytesGiveThreeMetasAndTheirPieces) {
  const std::string content = testing::Content(5000000);
  store_->Put("repo/f.bin", content);
  Start();

  auto c = Call("ok:repo/f.bin");
  pb::GetMetaInfoRequest req;
  req.set_filename("repo/f.bin");
  pb::GetMetaInfoResponse meta;
  ASSERT_TRUE(stub_->GetMetaInfo(c.get(), req, &meta).ok());
  ASSERT_EQ(meta.pieces_size(), 3);
  EXPECT_EQ(meta.checksum(), std::string(32, '\x5a'));

  std::string joined;
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    auto [msgs, status] = Piece("repo/f.bin", n, "ok:repo/f.bin");
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::vector<size_t> sizes;
    for (const auto& m : msgs) sizes.push_back(m.size());
    if (n < 2) {
      EXPECT_EQ(sizes, (std::vector<size_t>{524288, 524288, 524288, 524288}));
    } else {
      EXPECT_EQ(sizes, (std::vector<size_t>{524288, 281408}));
    }
    for (const auto& m : msgs) joined += m;
  }
  EXPECT_EQ(joined, content);

  auto [msgs, outside] = Piece("repo/f.bin", 3, "ok:repo/f.bin");
  EXPECT_EQ(outside.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(outside.error_message(), "piece number 3 is outside the file repo/f.bin limits (6291456/5000000)");
}

TEST_F(Provider, TokensAreCheckedAgainstTheServedName) {
  store_->Put("x/y.bin", testing::Content(10));
  Start();
  struct Case {
    const char* name;
    std::string asked, token;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"token for the sanitised name", "../../x/y.bin", "ok:/x/y.bin", grpc::StatusCode::OK},
      {"token for the raw name is refused", "../../x/y.bin", "ok:../../x/y.bin", grpc::StatusCode::UNKNOWN},
      {"no token", "x/y.bin", "", grpc::StatusCode::UNKNOWN},
  };
  store_->Put("/x/y.bin", testing::Content(10));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Call(c.token);
    pb::GetMetaInfoRequest req;
    req.set_filename(c.asked);
    pb::GetMetaInfoResponse meta;
    const auto st = stub_->GetMetaInfo(ctx.get(), req, &meta);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    auto [msgs, piece] = Piece(c.asked, 0, c.token);
    EXPECT_EQ(piece.error_code(), c.code) << piece.error_message();
    if (c.code != grpc::StatusCode::OK) {
      EXPECT_TRUE(st.error_message().starts_with("can't calculate metadata for " + c.asked + ", Authentication failed"))
          << st.error_message();
      EXPECT_EQ(piece.error_message(), "can't calculate metadata for " + c.asked + ", Authentication failed");
    }
  }
}

TEST_F(Provider, LimitOfTwoRefusesAThirdConcurrentPieceAndServesALaterOne) {
  store_->Put("f", testing::Content(100));
  Start();
  store_->Hold();
  auto first = std::async(std::launch::async, [&] { return Piece("f", 0, "ok:f"); });
  auto second = std::async(std::launch::async, [&] { return Piece("f", 0, "ok:f"); });
  platform::testing::Eventually([&] { return store_->Waiting() >= 2; }, 60s);
  ASSERT_EQ(store_->Waiting(), 2);

  auto [none, third] = Piece("f", 0, "ok:f");
  EXPECT_EQ(third.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(third.error_message(), "maximum workers reached (2)");
  EXPECT_TRUE(grpcerror::IsResourceExhausted(third));

  store_->Release();
  EXPECT_TRUE(first.get().second.ok());
  EXPECT_TRUE(second.get().second.ok());
  EXPECT_TRUE(Piece("f", 0, "ok:f").second.ok());
}

TEST_F(Provider, RefusedTokenGivesItsWorkTokenBack) {
  cfg_->max_peers = 1;
  store_->Put("f", testing::Content(100));
  Start();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Piece("f", 0, "wrong").second.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(Piece("nope", 0, "ok:nope").second.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_TRUE(Piece("f", 0, "ok:f").second.ok());
}

TEST_F(Provider, ZeroWorkersRefuseEveryPiece) {
  cfg_->max_peers = 0;
  store_->Put("f", testing::Content(100));
  Start();
  auto [msgs, st] = Piece("f", 0, "ok:f");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "maximum workers reached (0)");
}

}  // namespace
}  // namespace zv::p2p::common
