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

// Accepts only the admin token "new" (or every call, once accept_all is set);
// records what each call carried.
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
    return auth == "Bearer new" || accept_all ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "revoked");
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  std::atomic<bool> accept_all{false};
};

class TokenSwapExecutor : public join::JoinExecutor {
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
    creds = utils::credentials::NewCredentialsService(creds->GetBinMgrUrl(), creds->GetAccessUrl(), "new");
    cv.notify_all();
    return Ok();
  }
  // Counts as a confirmed refusal.
  Status OnAdminTokenRefused(const zv::Context& ctx, bool) override { return RejoinAndUpdateCredentials(ctx); }
  void SetResetCertFunc(join::ResetRootCertificateFunc) override {}
  void UpdateCredentials(CredentialsPtr c) override {
    std::lock_guard lock(mu);
    creds = std::move(c);
  }
  mutable std::mutex mu;
  std::condition_variable cv;
  CredentialsPtr creds = utils::credentials::NewCredentialsService("", "http://127.0.0.1:8046/access", "old");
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
          return models::ConnectionInfo{target_prefix + std::to_string(server.port())};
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
  std::string target_prefix = "127.0.0.1:";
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

// The target comes from an answer of the network; the admin token goes only
// to the host of the access service's configured address.
TEST_F(GrpcClientTest, AdminTokenGoesOnlyToTheAccessServicesHost) {
  struct Case {
    const char* what;
    std::string binmgr_url, access_url, target_prefix;
    bool carries;
  };
  const Case cases[] = {
      {"same host, other port", "", "http://127.0.0.1:8046/access", "127.0.0.1:", true},
      {"dns scheme", "", "http://127.0.0.1/access", "dns:///127.0.0.1:", true},
      {"ipv4 scheme", "", "http://127.0.0.1/access", "ipv4:127.0.0.1:", true},
      {"through the repository server", "http://127.0.0.1:8046/depotrix", "", "127.0.0.1:", true},
      {"another name for the host", "", "http://127.0.0.1:8046/access", "localhost:", false},
      {"foreign access host", "", "http://localhost:8046/access", "127.0.0.1:", false},
      {"host that only starts alike", "", "http://127.0.0.10/access", "127.0.0.1:", false},
      {"user info is no host", "", "http://127.0.0.1@example.com/access", "127.0.0.1:", false},
  };
  // A refusal would start a rejoin that swaps the token behind the next case.
  tokens.accept_all = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(producer->Close());
    executor->UpdateCredentials(utils::credentials::NewCredentialsService(c.binmgr_url, c.access_url, "tok"));
    target_prefix = c.target_prefix;
    const grpc::Status st = CallExists(zv::Context::Background());
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::lock_guard lock(tokens.mu);
    ASSERT_FALSE(tokens.seen.empty());
    EXPECT_EQ(tokens.seen.back().first, c.carries ? "Bearer tok" : "");
  }
}

// An access service reached over https is reached over TLS by gRPC too: a
// plaintext server never sees the call, nor the token.
TEST_F(GrpcClientTest, HttpsAccessUrlMeansTls) {
  executor->UpdateCredentials(utils::credentials::NewCredentialsService("", "https://127.0.0.1:8046/access", "tok"));
  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), std::chrono::seconds(20));
  const grpc::Status st = CallExists(ctx);
  cancel();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  std::lock_guard lock(tokens.mu);
  EXPECT_TRUE(tokens.seen.empty());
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
