// The health service over a real loopback connection, as the router's own
// check of its gRPC server calls it.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>

#include "api/protoutil/testing/server.h"
#include "api/router/system/health.h"

namespace {

using namespace ::zv::api::router::system;

class FixedHealth final : public HealthResourceServer {
 public:
  explicit FixedHealth(grpc::Status status) : status_(std::move(status)) {}
  grpc::Status Ping(grpc::ServerContext*, const PingRequest*, PingResponse* response) override {
    if (status_.ok()) response->set_message("OK");
    return status_;
  }

 private:
  grpc::Status status_;
};

std::unique_ptr<grpc::ClientContext> ContextWithDeadline() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return ctx;
}

TEST(HealthGrpcTest, PingAnswersOK) {
  FixedHealth impl(grpc::Status::OK);
  zv::api::protoutil::testing::LoopbackServer server({&impl});
  ASSERT_TRUE(server.ok());
  auto client = NewHealthResourceClient(server.NewChannel());
  PingResponse response;
  auto ctx = ContextWithDeadline();
  auto status = client->Ping(ctx.get(), PingRequest(), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.message(), "OK");
}

TEST(HealthGrpcTest, ServerStatusReachesTheCallerUnchanged) {
  FixedHealth impl(grpc::Status(grpc::StatusCode::UNAVAILABLE, "stopping"));
  zv::api::protoutil::testing::LoopbackServer server({&impl});
  ASSERT_TRUE(server.ok());
  auto client = NewHealthResourceClient(server.NewChannel());
  PingResponse response;
  auto ctx = ContextWithDeadline();
  auto status = client->Ping(ctx.get(), PingRequest(), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "stopping");
  EXPECT_EQ(response.message(), "");
}

}  // namespace
