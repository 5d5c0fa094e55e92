// The registry service on a loopback server, called through the generated
// client.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "api/protoutil/testing/server.h"
#include "api/protoutil/testing/wire.h"
#include "api/router/registry/registry.h"

namespace {

using namespace ::zv::api::router::registry;

namespace pt = zv::api::protoutil::testing;

// Keeps what it is sent; refuses a request without service id.
class RecordingRegistry final : public ServiceResourceServer {
 public:
  grpc::Status RegisterService(grpc::ServerContext*, const RegisterServiceRequest* request,
                               RegisterServiceResponse*) override {
    if (request->service_id().empty()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "service id is empty");
    }
    std::lock_guard lock(mu_);
    registered_.push_back(*request);
    return grpc::Status::OK;
  }
  grpc::Status UnregisterService(grpc::ServerContext*, const UnregisterServiceRequest* request,
                                 UnregisterServiceResponse*) override {
    std::lock_guard lock(mu_);
    unregistered_.push_back(*request);
    return grpc::Status::OK;
  }

  std::vector<RegisterServiceRequest> registered() {
    std::lock_guard lock(mu_);
    return registered_;
  }
  std::vector<UnregisterServiceRequest> unregistered() {
    std::lock_guard lock(mu_);
    return unregistered_;
  }

 private:
  std::mutex mu_;
  std::vector<RegisterServiceRequest> registered_;
  std::vector<UnregisterServiceRequest> unregistered_;
};

class RegistryGrpcTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()); }

  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ctx;
  }

  RecordingRegistry registry_;
  pt::LoopbackServer server_{{&registry_}};
};

TEST_F(RegistryGrpcTest, RegisterAndUnregisterReachTheServerIntact) {
  auto client = NewServiceResourceClient(server_.NewChannel());
  RegisterServiceRequest request;
  request.set_service_id("zvmt@01");
  request.set_node_id("node-1");
  auto* endpoint = request.add_endpoints();
  endpoint->set_port(8086);
  endpoint->set_protocol(static_cast<EndpointProtocol>(7));  // unnamed: must pass as is
  endpoint->add_paths()->set_match("/metadata/(.*)");
  endpoint->add_paths()->set_match("/metadata/(.*)");
  request.mutable_health_check_endpoint()->set_path("/api/v1/system/ping");

  RegisterServiceResponse registered;
  auto ctx = Ctx();
  ASSERT_TRUE(client->RegisterService(ctx.get(), request, &registered).ok());

  UnregisterServiceRequest unregister;
  unregister.set_service_id("zvmt@01");
  unregister.set_node_id("node-1");
  UnregisterServiceResponse unregistered;
  ctx = Ctx();
  ASSERT_TRUE(client->UnregisterService(ctx.get(), unregister, &unregistered).ok());

  ASSERT_EQ(registry_.registered().size(), 1u);
  EXPECT_TRUE(pt::SameMessage(request, registry_.registered()[0]));
  ASSERT_EQ(registry_.unregistered().size(), 1u);
  EXPECT_TRUE(pt::SameMessage(unregister, registry_.unregistered()[0]));
}

TEST_F(RegistryGrpcTest, RefusalReachesTheCallerUnchanged) {
  auto client = NewServiceResourceClient(server_.NewChannel());
  RegisterServiceResponse response;
  auto ctx = Ctx();
  auto status = client->RegisterService(ctx.get(), RegisterServiceRequest(), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "service id is empty");
  EXPECT_TRUE(registry_.registered().empty());
}

}  // namespace
