#include "router/client/access/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>

#include "platform/http/server/server.h"
#include "platform/testing/temp_dir.h"
#include "platform/tracing/span.h"
#include "router/client/testsupport/support.h"

namespace zv::router::client::access {
namespace {

namespace fs = std::filesystem;
namespace sr = api::access::serviceregistry;

using testsupport::Eventually;

// A rejoin that waits for the test's word and hands out a new token.
class GatedExecutor final : public join::Executor {
 public:
  zv::Result<join::Response> Execute(const zv::Context&) override { return join::Response{}; }
  zv::Result<join::Response> Rejoin(const zv::Context&) override {
    ++calls;
    gate.wait();
    if (fail) return std::unexpected(zv::Error("refused"));
    return join::Response{"token-2", {}};
  }
  std::atomic<int> calls{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  bool fail = false;
};

class TopologyTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
    home_ = *utils::home::TryCreate();
    auto http = httpclient::NewHolder(zv::Context::Background(),
                                      utils::nodeinfo::NewHolder({"zvgw", "abc"}, "node-1"), home_);
    ASSERT_TRUE(http);
    http_ = *http;
    server_ = std::make_unique<platform::http::Server>(
        platform::http::ServerOptions{}, [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          std::lock_guard lock(mu_);
          tokens_.push_back(r.Headers().Get("Authorization"));
          w.WriteHeader(status_);
          (void)w.Write(body_);
        });
    ASSERT_TRUE(server_->Start());
    config_.Router.ServiceRegistry.Url = "http://" + server_->Addresses().front() + "/access";
    client_ = NewClient(config_, join::Response{"token-1", {false, "TLS-1.3", "", "", ""}}, executor_, http_);
  }
  void TearDown() override {
    executor_->release.set_value();
    (void)server_->Stop(std::chrono::milliseconds(1000));
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> Tokens() {
    std::lock_guard lock(mu_);
    return tokens_;
  }

  zv::platform::testing::TempDir tmp_{"router-access"};
  const std::string dir_ = tmp_.Path();
  utils::home::AppHomePtr home_;
  std::shared_ptr<httpclient::Holder> http_;
  std::unique_ptr<platform::http::Server> server_;
  utils::configmodel::Config config_;
  std::shared_ptr<GatedExecutor> executor_ = std::make_shared<GatedExecutor>();
  std::shared_ptr<Client> client_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<std::string> tokens_;
};

TEST_F(TopologyTest, DecodesTheAnswer) {
  Answer(200, R"({"services":[{"service_id":"zvmt@1","nodeId":"n1","state":"HEALTHY","lastHeartbeat":"1600000000000",
                  "endpoints":[{"port":8081,"secure":true,"paths":["/mt"]}],"unknown":1}]})");
  auto topology = client_->GetTopology(zv::Context::Background());
  ASSERT_TRUE(topology) << topology.error().Text();
  ASSERT_EQ(topology->Services.size(), 1u);
  EXPECT_EQ(topology->Services[0].service_id(), "zvmt@1");
  EXPECT_EQ(topology->Services[0].node_id(), "n1");
  EXPECT_EQ(static_cast<int>(topology->Services[0].state()), 1);
  EXPECT_EQ(topology->Services[0].last_heartbeat(), 1600000000000);
  EXPECT_THAT(Tokens(), testing::ElementsAre("Bearer token-1"));

  Answer(200, "{}");
  EXPECT_TRUE(client_->GetTopology(zv::Context::Background())->Services.empty());
  Answer(200, R"({"services":"x"})");
  EXPECT_THAT(client_->GetTopology(zv::Context::Background()).error().Text(),
              testing::StartsWith("failed unmarshalling response json: "));
}

TEST_F(TopologyTest, OtherStatusFailsWithoutRejoin) {
  Answer(500, "");
  EXPECT_EQ(client_->GetTopology(zv::Context::Background()).error().Text(),
            "bad response status: 500 Internal Server Error");
  EXPECT_EQ(executor_->calls.load(), 0);
}

TEST_F(TopologyTest, UnauthorizedStartsExactlyOneRejoinThenUsesTheNewToken) {
  Answer(401, "");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client_->GetTopology(zv::Context::Background()).error().Text(),
              "bad response status: 401 Unauthorized");
  }
  EXPECT_TRUE(Eventually([&] { return executor_->calls.load() == 1; }));
  executor_->release.set_value();
  executor_->release = {};
  Answer(200, "{}");
  // The new token is used once the rejoin is over.
  EXPECT_TRUE(Eventually([&] {
    (void)client_->GetTopology(zv::Context::Background());
    return Tokens().back() == "Bearer token-2";
  }));
  EXPECT_EQ(executor_->calls.load(), 1);
}

TEST_F(TopologyTest, ClosedClientSendsNothing) {
  client_->Close();
  EXPECT_FALSE(client_->GetTopology(zv::Context::Background()));
  EXPECT_TRUE(Tokens().empty());
}

TEST(TlsState, JoinAnswerOrExactTestVariable) {
  struct Case {
    bool joined;
    const char* env;
    bool want;
  };
  const Case cases[] = {{true, nullptr, true}, {false, nullptr, false}, {false, "true", true},
                        {false, "TRUE", false}, {false, "1", false}};
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("ZV_ROUTER_TEST_TLS_ENABLED", c.env, 1);
    } else {
      ::unsetenv("ZV_ROUTER_TEST_TLS_ENABLED");
    }
    auto client = NewClient({}, join::Response{"t", {c.joined, "TLS-1.2", "", "", ""}}, nullptr, nullptr);
    EXPECT_EQ(client->TlsEnabled(), c.want) << (c.env ? c.env : "unset");
    EXPECT_EQ(client->GetTlsMinimalVersion(), "TLS-1.2");
  }
  ::unsetenv("ZV_ROUTER_TEST_TLS_ENABLED");
}

// The access service's end of the heartbeat stream.
class FakeRegistry final : public sr::ServiceRegistryResourceServer {
 public:
  grpc::Status SendHeartbeat(grpc::ServerContext* ctx, sr::ServiceRegistryResource_SendHeartbeatServer* reader,
                             sr::SendHeartbeatResponse*) override {
    sr::HeartbeatInfo info;
    std::lock_guard lock(mu);
    auto auth = ctx->client_metadata().find("authorization");
    if (auth != ctx->client_metadata().end()) authorization.assign(auth->second.data(), auth->second.size());
    auto trace = ctx->client_metadata().find("uber-trace-id");
    if (trace != ctx->client_metadata().end()) trace_header.assign(trace->second.data(), trace->second.size());
    while (reader->Read(&info)) received.push_back(info);
    return refuse ? grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token") : grpc::Status::OK;
  }
  std::mutex mu;
  std::vector<sr::HeartbeatInfo> received;
  std::string authorization;
  std::string trace_header;
  bool refuse = false;
};

TEST(Heartbeat, OneMessagePerStreamWithTheAdminToken) {
  FakeRegistry registry;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&registry);
  auto server = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  utils::configmodel::Config config;
  config.Router.Entrypoints.InternalPort = port;
  auto client = NewClient(config, join::Response{"admin-1", {}}, nullptr, nullptr);

  sr::HeartbeatInfo hb;
  hb.add_services()->set_service_id("zvmt@1");
  // The heartbeat job's span is the parent of the call's span.
  const auto job = platform::tracing::NewSpan(std::nullopt);
  ASSERT_TRUE(client->SendHeartbeat(platform::tracing::ContextWithSpan(zv::Context::Background(), job), hb));
  {
    std::lock_guard lock(registry.mu);
    ASSERT_EQ(registry.received.size(), 1u);
    EXPECT_EQ(registry.received[0].services(0).service_id(), "zvmt@1");
    EXPECT_EQ(registry.authorization, "Bearer admin-1");
    auto sent = platform::tracing::ParseSpanContext(registry.trace_header);
    ASSERT_TRUE(sent) << registry.trace_header;
    EXPECT_EQ(sent->TraceIdText(), job.TraceIdText());
    EXPECT_EQ(sent->parent_id, job.span_id);
    registry.refuse = true;
  }
  auto refused = client->SendHeartbeat(zv::Context::Background(), hb);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), testing::StartsWith("failed closing Access grpc client: "));
  EXPECT_THAT(refused.error().Text(), testing::HasSubstr("bad token"));
  server->Shutdown();
}

TEST(Heartbeat, NothingListeningFailsAfterTheCreationTimeout) {
  utils::configmodel::Config config;
  config.Router.Entrypoints.InternalPort = 1;  // nothing listens there
  config.Shared.Security.BootstrapKeysReadTimeoutSecs = 1;
  ClientOptions options;
  options.dial_retry_wait = std::chrono::milliseconds(100);
  auto client = NewClient(config, join::Response{"t", {}}, nullptr, nullptr, options);
  auto st = client->SendHeartbeat(zv::Context::Background(), {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), testing::StartsWith("could not create gRPC connection with address 'localhost:1': "));
}

}  // namespace
}  // namespace zv::router::client::access
