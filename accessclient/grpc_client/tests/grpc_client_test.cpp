#include "accessclient/grpc_client/grpc_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "api/access/token/token.h"
#include "api/protoutil/testing/server.h"

namespace zv::accessclient::grpc_client {
namespace {

namespace token = ::zv::api::access::token;
using utils::credentials::CredentialsPtr;

// Accepts only the admin token "new"; records what each call carried.
class FakeTokens final : public token::TokenResource::Service {
 public:
  grpc::Status Exists(grpc::ServerContext* ctx, const token::TokenExistsRequest*, token::TokenExistsResponse*) override {
    std::string auth, trace;
    for (const auto& [k, v] : ctx->client_metadata()) {
      if (k == "authorization") auth.assign(v.data(), v.size());
      if (k == "uber-trace-id") trace.assign(v.data(), v.size());
    }
    std::lock_guard lock(mu);
    seen.push_back({auth, trace});
    return auth == "Bearer new" ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "revoked");
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
};

class TokenSwapExecutor : public utils::join::JoinExecutor {
 public:
  CredentialsPtr GetCredentials() const override {
    std::lock_guard lock(mu);
    return creds;
  }
  Result<CredentialsPtr> JoinAndGetCredentials(const zv::Context&) override { return GetCredentials(); }
  Status RegisterInRouter(const zv::Context&) override { return Ok(); }
  Status RejoinAndUpdateCredentials(const zv::Context&) override {
    std::lock_guard lock(mu);
    ++rejoins;
    creds = utils::credentials::NewCredentialsService("", "http://a", "new");
    cv.notify_all();
    return Ok();
  }
  void SetResetCertFunc(utils::join::ResetRootCertificateFunc) override {}
  void UpdateCredentials(CredentialsPtr c) override {
    std::lock_guard lock(mu);
    creds = std::move(c);
  }
  mutable std::mutex mu;
  std::condition_variable cv;
  CredentialsPtr creds = utils::credentials::NewCredentialsService("", "http://a", "old");
  int rejoins = 0;
};

class GrpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    producer = NewAccessGrpcClientProducer(
        zv::Context::Background(), [this] { return executor->GetCredentials()->GetAdminToken(); },
        [this](const zv::Context&) -> Result<models::ConnectionInfo> {
          ++info_calls;
          if (fail_info) return Fail(zv::Error("no connection info"));
          return models::ConnectionInfo{"127.0.0.1:" + std::to_string(server.port())};
        },
        models::DefaultTraceIdSupplier(), executor);
  }
  void TearDown() override { (void)producer->Close(); }

  grpc::Status CallExists(const zv::Context& ctx) {
    auto client = producer->GetOrCreateGrpcClient();
    EXPECT_TRUE(client);
    auto stub = token::NewTokenResourceClient((*client)->GetConnection());
    auto call = (*client)->NewCallContext(ctx);
    token::TokenExistsResponse resp;
    return stub->Exists(call->get(), token::TokenExistsRequest(), &resp);
  }

  FakeTokens tokens;
  api::protoutil::testing::LoopbackServer server{{&tokens}};
  std::shared_ptr<TokenSwapExecutor> executor = std::make_shared<TokenSwapExecutor>();
  std::atomic<int> info_calls{0};
  bool fail_info = false;
  std::shared_ptr<AccessGrpcClientProducer> producer;
};

TEST_F(GrpcClientTest, UnauthenticatedStartsARejoinAndTheNextCallCarriesTheNewToken) {
  auto first = CallExists(zv::Context::Background());
  EXPECT_EQ(first.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  {
    std::unique_lock lock(executor->mu);
    ASSERT_TRUE(executor->cv.wait_for(lock, std::chrono::seconds(5), [&] { return executor->rejoins == 1; }));
  }
  auto traced = zv::Context::Background().WithValue(models::kTraceIdContextKey, std::string("t-1"));
  EXPECT_TRUE(CallExists(traced).ok());
  std::lock_guard lock(tokens.mu);
  ASSERT_EQ(tokens.seen.size(), 2u);
  EXPECT_EQ(tokens.seen[0], (std::pair<std::string, std::string>{"Bearer old", ""}));
  EXPECT_EQ(tokens.seen[1], (std::pair<std::string, std::string>{"Bearer new", "t-1"}));
}

TEST_F(GrpcClientTest, OneConnectionPerProcessUntilClosed) {
  auto a = producer->GetOrCreateGrpcClient();
  auto b = producer->GetOrCreateGrpcClient();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(info_calls.load(), 1);
  ASSERT_TRUE(producer->Close());
  ASSERT_TRUE(producer->Close());  // twice: nothing left to close
  auto c = producer->GetOrCreateGrpcClient();
  ASSERT_TRUE(c);
  EXPECT_EQ(info_calls.load(), 2);
}

TEST_F(GrpcClientTest, FailedConnectionInfoLeavesNoConnection) {
  fail_info = true;
  auto failed = producer->GetOrCreateGrpcClient();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no connection info");
  fail_info = false;
  EXPECT_TRUE(producer->GetOrCreateGrpcClient());
  EXPECT_EQ(info_calls.load(), 2);
}

}  // namespace
}  // namespace zv::accessclient::grpc_client
