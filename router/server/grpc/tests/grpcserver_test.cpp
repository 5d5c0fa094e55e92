#include "router/server/grpc/grpcserver.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <thread>

#include "platform/context/tasks.h"
#include "platform/testing/sync.h"
#include "router/service/topology/localtopology/localtopology.h"
#include "router/service/topology/localtopology/testing/fakes.h"

namespace zv::router::server::grpc {
namespace {

namespace sr = ::zv::api::access::serviceregistry;
namespace reg = ::zv::api::router::registry;

class GrpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = service::topology::localtopology::NewHandler(
        config_, nullptr, utils::nodeinfo::NewHolder({"zvgw", "r1"}, "node1"), routes_, access_, false, nullptr,
        {.checker = nullptr, .dao = std::make_shared<testfakes::FakeDao>()});
    registry_ = service::registry::NewHandler(local_, nullptr, routes_, {"node1", {}});
    health_ = service::health::NewService(local_);
    server_ = NewServerHandler(0, service::grpc::localregistry::NewGrpcHolder(registry_), health_);
  }
  void TearDown() override {
    if (server_) server_->Stop(zv::Context::Background());
  }

  std::unique_ptr<reg::ServiceResourceClient> Client() {
    return reg::NewServiceResourceClient(
        ::grpc::CreateChannel("localhost:" + std::to_string(server_->Port()), ::grpc::InsecureChannelCredentials()));
  }

  ::grpc::Status Register(const std::string& id, const std::string& node) {
    reg::RegisterServiceRequest req = testfakes::Service(id, node)->Registration();
    reg::RegisterServiceResponse resp;
    ::grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return Client()->RegisterService(&call, req, &resp);
  }

  utils::configmodel::Config config_;
  std::shared_ptr<testfakes::FakeRoutes> routes_ = std::make_shared<testfakes::FakeRoutes>();
  std::shared_ptr<testfakes::FakeAccess> access_ = std::make_shared<testfakes::FakeAccess>();
  service::topology::localtopology::HandlerPtr local_;
  service::registry::HandlerPtr registry_;
  service::health::ServicePtr health_;
  ServerHandlerPtr server_;
};

TEST_F(GrpcServerTest, RegistersAndUnregistersThroughGrpc) {
  ASSERT_TRUE(server_->StartWithContext(zv::Context::Background()));
  ASSERT_TRUE(Register("zvmt@abc", "node1").ok());
  const auto name = dao::model::ServiceNodeUniqueName("zvmt@abc", "node1");
  auto added = local_->GetLocalService(name);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(routes_->local.count(name), 1u);

  auto refused = Register("zvmt@abc", "another-node");
  EXPECT_EQ(refused.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);

  reg::UnregisterServiceRequest req;
  req.set_service_id("zvmt@abc");
  req.set_node_id("node1");
  reg::UnregisterServiceResponse resp;
  ::grpc::ClientContext call;
  ASSERT_TRUE(Client()->UnregisterService(&call, req, &resp).ok());
  EXPECT_EQ(added->State(), sr::SHUTTING_DOWN);
  EXPECT_EQ(routes_->local.count(name), 0u);
}

TEST_F(GrpcServerTest, HealthFollowsTheServerState) {
  const auto stopped = health_->RouterHealth(zv::Context::Background());
  EXPECT_EQ(stopped.State, sr::UNHEALTHY);
  EXPECT_EQ(stopped.Message, "gRPC server is not running");

  ASSERT_TRUE(server_->StartWithContext(zv::Context::Background()));
  const auto running = health_->RouterHealth(zv::Context::Background());
  EXPECT_EQ(running.State, sr::HEALTHY);
  EXPECT_EQ(running.Message, "OK");
  EXPECT_TRUE(server_->CheckIsRunning(zv::Context::Background()).value_or(false));

  server_->Stop(zv::Context::Background());
  auto after = server_->CheckIsRunning(zv::Context::Background());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "gRPC server is not running");
}

TEST_F(GrpcServerTest, CancellationStopsOnceAndClosesDone) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  ASSERT_TRUE(server_->StartWithContext(ctx));
  EXPECT_EQ(server_->State().getId(), state::kStarted);
  // A second start while running is refused.
  auto again = server_->StartWithContext(zv::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "can't start server due to current state: STARTED");

  // The cancellation task and a direct call stop at the same time.
  std::thread direct([&] { server_->Stop(zv::Context::Background()); });
  cancel();
  direct.join();
  ASSERT_TRUE(server_->Done().WaitFor(std::chrono::seconds(10)));
  ASSERT_TRUE(platform::testing::Eventually([&] { return server_->State().getId() == state::kStopped; }));
  EXPECT_FALSE(Register("zvmt@abc", "node1").ok());

  // A stopped server starts again and serves.
  ASSERT_TRUE(server_->StartWithContext(zv::Context::Background()));
  EXPECT_TRUE(Register("zvmt@abc", "node1").ok());
}

// The stop a cancellation starts belongs to the context's task owner: once
// the owner is joined the server is stopped and, its last reference dropped
// by the stop, gone; nothing of it runs on while a program ends.
TEST_F(GrpcServerTest, StopOnCancellationIsJoinedWithTheContextsTasks) {
  auto tasks = std::make_shared<zv::TaskOwner>();
  auto [ctx, cancel] = zv::WithCancel(zv::WithTaskOwner(zv::Context::Background(), tasks));
  ASSERT_TRUE(server_->StartWithContext(ctx));
  const ServerHandler* raw = server_.get();
  std::weak_ptr<ServerHandler> weak = server_;
  cancel();
  EXPECT_EQ(tasks->Pending(), 1u);
  EXPECT_TRUE(raw->Done().WaitFor(std::chrono::seconds(30)));
  server_.reset();
  tasks->Join();
  EXPECT_TRUE(weak.expired());
}

TEST_F(GrpcServerTest, PortInUseFailsTheStart) {
  ASSERT_TRUE(server_->StartWithContext(zv::Context::Background()));
  auto second = NewServerHandler(server_->Port(), service::grpc::localregistry::NewGrpcHolder(registry_), nullptr);
  auto st = second->StartWithContext(zv::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("localhost:" + std::to_string(server_->Port())), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(second->State().getId(), state::kUnknown);
  EXPECT_TRUE(second->State().CanStart());
}

}  // namespace
}  // namespace zv::router::server::grpc
