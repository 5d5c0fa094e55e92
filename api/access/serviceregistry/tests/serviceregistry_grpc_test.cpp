// The heartbeat stream over a real loopback connection, used the way the
// router uses it: one HeartbeatInfo per stream, under a bearer token.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "api/access/serviceregistry/serviceregistry.h"
#include "api/protoutil/testing/server.h"
#include "api/protoutil/testing/wire.h"

namespace {

using namespace ::zv::api::access::serviceregistry;
namespace pt = zv::api::protoutil::testing;

// Keeps every heartbeat of a stream sent with the expected token.
class RecordingRegistry final : public ServiceRegistryResourceServer {
 public:
  grpc::Status SendHeartbeat(grpc::ServerContext* ctx,
                             ServiceRegistryResource_SendHeartbeatServer* stream,
                             SendHeartbeatResponse* response) override {
    auto auth = ctx->client_metadata().find("authorization");
    if (auth == ctx->client_metadata().end() || auth->second != "Bearer t0k") {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token");
    }
    HeartbeatInfo heartbeat;
    while (stream->Read(&heartbeat)) {
      std::lock_guard lock(mu_);
      received_.push_back(heartbeat);
    }
    response->set_message("received");
    return grpc::Status::OK;
  }

  std::vector<HeartbeatInfo> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::vector<HeartbeatInfo> received_;
};

class HeartbeatGrpcTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  static std::unique_ptr<grpc::ClientContext> Ctx(const char* token) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx->AddMetadata("authorization", std::string("Bearer ") + token);
    return ctx;
  }

  RecordingRegistry registry_;
  pt::LoopbackServer server_{{&registry_}};
};

TEST_F(HeartbeatGrpcTest, OneHeartbeatPerStreamIsDeliveredAndAnswered) {
  auto client = NewServiceRegistryResourceClient(server_.NewChannel());
  HeartbeatInfo heartbeat;
  auto* service = heartbeat.add_services();
  service->set_service_id("zvmt@01");
  service->set_state(static_cast<ServiceState>(7));
  service->add_endpoints()->add_paths("/metadata/(.*)");

  auto ctx = Ctx("t0k");
  SendHeartbeatResponse response;
  std::unique_ptr<ServiceRegistryResource_SendHeartbeatClient> stream =
      client->SendHeartbeat(ctx.get(), &response);
  ASSERT_TRUE(stream->Write(heartbeat));
  ASSERT_TRUE(stream->WritesDone());
  auto status = stream->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.message(), "received");

  auto received = registry_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(pt::SameMessage(heartbeat, received[0]));
}

TEST_F(HeartbeatGrpcTest, RefusedTokenEndsTheStreamWithTheServersStatus) {
  auto client = NewServiceRegistryResourceClient(server_.NewChannel());
  auto ctx = Ctx("stale");
  SendHeartbeatResponse response;
  auto stream = client->SendHeartbeat(ctx.get(), &response);
  stream->Write(HeartbeatInfo());  // may fail once the server has answered
  stream->WritesDone();
  auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "bad token");
  EXPECT_TRUE(registry_.received().empty());
}

}  // namespace
