#include "accessclient/service/bootstrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "accessclient/service/testing/fake_server.h"
#include "accessclient/utils/jointoken/jointoken.h"
#include "api/protoutil/testing/server.h"
#include "platform/testing/sync.h"

namespace zv::accessclient::service {
namespace {

using accessclient::testing::Answer;
using accessclient::testing::FakeServer;
using accessclient::testing::SeenRequest;
namespace registry = router::registry;

constexpr char kJoinKey[] = "0123456789abcdef0123456789abcdef";

class FakeRegistry final : public registry::ServiceResourceServer {
 public:
  grpc::Status RegisterService(grpc::ServerContext*, const registry::RegisterServiceRequest* req,
                               registry::RegisterServiceResponse*) override {
    std::lock_guard lock(mu);
    registered.push_back(*req);
    return grpc::Status::OK;
  }
  grpc::Status UnregisterService(grpc::ServerContext*, const registry::UnregisterServiceRequest*,
                                 registry::UnregisterServiceResponse*) override {
    return grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<registry::RegisterServiceRequest> registered;
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> info, debug;
};

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ForgetProcessServices();
    ASSERT_TRUE(grpc.ok());
    info.set_service_id("zvmt@abc");
    info.set_node_id("node-a");
    auto* ep = info.add_endpoints();
    ep->set_port(8086);
    ep->set_protocol(registry::HTTP1);
    auto* path = ep->add_paths();
    path->set_match("/metadata/(.*)");
    path->set_replace("/$1");
    info.mutable_health_check_endpoint()->set_port(8086);
    info.mutable_health_check_endpoint()->set_path("/api/v1/system/ping");
    // A rejoin finishing in the background may still log after the test
    // ends: the lines it writes to are owned by the logger too.
    logger = utils::logger::NewBootstrapLogger(
        [sink = lines_owner](const std::string& l) { std::lock_guard g(sink->mu); sink->info.push_back(l); },
        [sink = lines_owner](const std::string& l) { std::lock_guard g(sink->mu); sink->debug.push_back(l); });
  }
  void TearDown() override { internal::ForgetProcessServices(); }

  std::shared_ptr<AccessClientBootstrap> Make(std::string grpc_address = "") {
    if (grpc_address.empty()) grpc_address = "127.0.0.1:" + std::to_string(grpc.port());
    return NewAccessClientBootstrapWithAddresses(http.Url() + "/depotrix", http.Url() + "/access", grpc_address, info,
                                                 kJoinKey, logger, models::DefaultTraceIdSupplier(), std::nullopt);
  }

  FakeServer http;
  FakeRegistry reg;
  api::protoutil::testing::LoopbackServer grpc{{&reg}};
  registry::RegisterServiceRequest info;
  std::shared_ptr<Lines> lines_owner = std::make_shared<Lines>();
  Lines& lines = *lines_owner;
  std::shared_ptr<utils::logger::BootstrapLogger> logger;
};

TEST_F(BootstrapTest, PingsJoinsRegistersAndRejoinsOnRefusal) {
  std::atomic<int> pings{0}, joins{0};
  http.SetHandler([&](const SeenRequest& r) {
    if (r.path == "/access/api/v1/system/ping") return Answer{++pings < 3 ? 503 : 200, ""};
    if (r.path == "/access/api/v1/registry/join") return Answer{200, R"({"token":"admin-)" + std::to_string(++joins) + R"("})"};
    if (r.path == "/access/api/v1/users" || r.path == "/access/api/v1/topology") {
      // The first admin token is refused.
      return r.headers.Get("Authorization") == "Bearer admin-1" ? Answer{401, R"({"errors":[]})"}
                                                                 : Answer{200, R"({"users":[]})"};
    }
    return Answer{404, ""};
  });
  auto client = Make()->InitClient(zv::Context::Background(), {WithJoinTimeout(std::chrono::seconds(30))});
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(pings.load(), 3);
  {
    std::lock_guard g(lines.mu);
    EXPECT_EQ(std::count_if(lines.debug.begin(), lines.debug.end(),
                            [](const std::string& l) { return l.starts_with("Cluster join: Retry "); }),
              2);
  }
  auto token = utils::jointoken::VerifyJoinToken(http.RequestsTo("/access/api/v1/registry/join").at(0).body, kJoinKey);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->claims["service_id"], "zvmt@abc");
  {
    std::lock_guard g(reg.mu);
    ASSERT_EQ(reg.registered.size(), 1u);
    EXPECT_EQ(reg.registered[0].SerializeAsString(), info.SerializeAsString());
  }
  EXPECT_EQ((*client)->GetCredentials()->GetAdminToken(), "admin-1");
  EXPECT_EQ((*client)->ResubscribeCycle(), std::chrono::seconds(300));

  auto users = (*client)->GetUserService();
  EXPECT_FALSE(users->GetAllUsers(zv::Context::Background()));
  ASSERT_TRUE(http.WaitForRequests("/access/api/v1/registry/join", 2, std::chrono::seconds(10)));
  // The rejoin registers again once the new token is in place.
  platform::testing::Eventually(
      [&] {
        std::lock_guard g(reg.mu);
        return reg.registered.size() == 2;
      },
      std::chrono::seconds(10));
  EXPECT_EQ((*client)->GetCredentials()->GetAdminToken(), "admin-2");
  ASSERT_TRUE(users->GetAllUsers(zv::Context::Background()));
  EXPECT_EQ(http.RequestsTo("/access/api/v1/users").back().headers.Get("Authorization"), "Bearer admin-2");
  EXPECT_EQ(joins.load(), 2);
}

TEST_F(BootstrapTest, PingFailuresAreClassified) {
  struct Case {
    int status;
    std::string line;
  };
  const Case cases[] = {
      {502, "Error while trying to connect to service registry (Bad Gateway). Please review router request log for "
            "additional information"},
      {503, "Error while trying to connect to local router at address '" + http.Url() +
                "/access': Failed to access :" + http.Url() + "/access/api/v1/system/ping return status code : 503"},
      {204, "bad response status: 204 No Content"},
  };
  for (const auto& c : cases) {
    http.SetHandler([&](const SeenRequest&) { return Answer{c.status, ""}; });
    auto res = Make()->InitClient(zv::Context::Background(), {WithJoinTimeout(std::chrono::milliseconds(300))});
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Text().starts_with("Cluster join: Service registry ping failed; ")) << res.error().Text();
    EXPECT_NE(res.error().Text().find(c.line), std::string::npos) << res.error().Text();
  }
}

TEST_F(BootstrapTest, NoRouterFailsAfterTheJoinTimeout) {
  auto bootstrap = NewAccessClientBootstrapWithTrace(1, info, kJoinKey, logger, std::nullopt, std::nullopt);
  auto res = bootstrap->InitClient(zv::Context::Background(), {WithJoinTimeout(std::chrono::milliseconds(500))});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with("Cluster join: Service registry ping failed; context deadline exceeded"))
      << res.error().Text();
  EXPECT_NE(res.error().Text().find("Error while trying to connect to local router at address "
                                    "'http://localhost:1/access'"),
            std::string::npos)
      << res.error().Text();
}

}  // namespace
}  // namespace zv::accessclient::service
