#include "accessclient/join/join.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "accessclient/client/client.h"
#include "accessclient/service/testing/fake_server.h"
#include "accessclient/utils/jointoken/jointoken.h"
#include "api/protoutil/testing/server.h"
#include "platform/testing/sync.h"

namespace zv::accessclient::join {
namespace {

using accessclient::testing::Answer;
using accessclient::testing::FakeServer;
using accessclient::testing::SeenRequest;
namespace registry = router::registry;
namespace credentials = utils::credentials;
namespace jointoken = utils::jointoken;

constexpr char kJoinKey[] = "00112233445566778899aabbccddeeff";  // 16 bytes: padded when signing

// Records the registry calls it receives, in order.
class FakeRegistry final : public registry::ServiceResourceServer {
 public:
  grpc::Status RegisterService(grpc::ServerContext*, const registry::RegisterServiceRequest* req,
                               registry::RegisterServiceResponse*) override {
    std::lock_guard lock(mu);
    calls.push_back("register " + req->service_id() + " " + req->node_id());
    return refuse_register ? grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad endpoints") : grpc::Status::OK;
  }
  grpc::Status UnregisterService(grpc::ServerContext*, const registry::UnregisterServiceRequest* req,
                                 registry::UnregisterServiceResponse*) override {
    std::lock_guard lock(mu);
    calls.push_back("unregister " + req->service_id() + " " + req->node_id());
    return grpc::Status::OK;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool refuse_register = false;
};

class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(grpc_server.ok());
    JoinSettings settings;
    settings.join_key = kJoinKey;
    settings.service_info.set_service_id("zvmt@abc");
    settings.service_info.set_node_id("node-a");
    settings.server_version = models::ServiceVersion{"metadata", "1.2.3", "rev9"};
    settings.router_service = router::NewRouterService("127.0.0.1:" + std::to_string(grpc_server.port()), std::nullopt);
    // Long enough that a loaded machine still calls again within it.
    settings.rejoin_cooldown = std::chrono::milliseconds(2000);
    settings_ = settings;
    executor = NewJoinExecutor(
        credentials::NewCredentialsService(http.Url() + "/depotrix", http.Url() + "/access", ""), settings);
    clientbase::SetBaseClient(std::make_shared<client::AccessClientBase>(std::nullopt, executor));
  }

  void AnswerJoinWith(std::function<std::string()> next_token) {
    http.SetHandler([next_token](const SeenRequest& r) {
      if (r.path == "/access/api/v1/registry/join") return Answer{200, R"({"token":")" + next_token() + R"("})"};
      return Answer{404, ""};
    });
  }

  JoinSettings settings_;
  FakeServer http;
  FakeRegistry registry_service;
  api::protoutil::testing::LoopbackServer grpc_server{{&registry_service}};
  std::shared_ptr<JoinExecutor> executor;
};

TEST_F(JoinTest, JoinPostsASignedTokenAndReturnsNewCredentials) {
  AnswerJoinWith([] { return std::string("admin-1"); });
  auto creds = executor->JoinAndGetCredentials(zv::Context::Background());
  ASSERT_TRUE(creds) << creds.error().Text();
  EXPECT_EQ((*creds)->GetAdminToken(), "admin-1");
  EXPECT_EQ((*creds)->GetAccessUrl(), http.Url() + "/access");
  EXPECT_EQ(executor->GetCredentials()->GetAdminToken(), "");  // the executor's own are unchanged

  auto seen = http.RequestsTo("/access/api/v1/registry/join");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), std::string(common::kUserAgent) + " metadata/1.2.3 rev9");
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));

  auto token = jointoken::VerifyJoinToken(seen[0].body, kJoinKey);
  ASSERT_TRUE(token) << token.error().Text();
  const auto& claims = token->claims;
  std::vector<std::string> keys;
  for (const auto& [k, v] : claims.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exp", "jti", "iat", "iss", "node_id", "service_id"}));
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 180000);
  EXPECT_EQ(claims["jti"], "node-a");
  EXPECT_EQ(claims["service_id"], "zvmt@abc");
}

TEST_F(JoinTest, JoinFailuresNameTheirCause) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {"bad gateway", 502, "", "Error while trying to connect to service registry (Bad Gateway). Please review "
                               "router request log for additional information"},
      {"first entry", 400, R"({"errors":[{"code":"X","message":"key 100% wrong"},{"message":"2"}]})",
       "key 100% wrong"},
      {"no entries", 403, "{}", "Error response from service registry with no message, status code: 403"},
  };
  for (const auto& c : cases) {
    http.SetHandler([&](const SeenRequest&) { return Answer{c.status, c.body}; });
    auto res = executor->JoinAndGetCredentials(zv::Context::Background());
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Text(), "cluster join: Failed joining the cluster; Error: " + c.cause) << c.name;
  }

  JoinSettings settings;
  settings.join_key = "not-hex";
  settings.router_service = router::NewRouterService("127.0.0.1:1", std::nullopt);
  auto bad_key = NewJoinExecutor(credentials::NewCredentialsService(http.Url(), http.Url(), ""), settings);
  auto res = bad_key->JoinAndGetCredentials(zv::Context::Background());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Text().starts_with(
      "cluster join: Failed joining the cluster; Error: Error while trying to connect to local router at address: "))
      << res.error().Text();
}

TEST_F(JoinTest, RegistrationGoesToTheRouter) {
  ASSERT_TRUE(executor->RegisterInRouter(zv::Context::Background()));
  EXPECT_EQ(registry_service.Calls(), std::vector<std::string>{"register zvmt@abc node-a"});

  registry_service.refuse_register = true;
  auto refused = executor->RegisterInRouter(zv::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "failed registering to local router: rpc error: code = InvalidArgument desc = bad endpoints");

  JoinSettings settings;
  settings.service_info.set_service_id("zvmt@abc");
  settings.router_service = router::NewRouterService("127.0.0.1:1", std::nullopt);
  auto nowhere = NewJoinExecutor(credentials::NewCredentialsService("", "http://x", ""), settings);
  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), std::chrono::milliseconds(300));
  auto unreachable = nowhere->RegisterInRouter(ctx);
  cancel();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Text(),
            "failed registering to local router: failed dialing to Router grpc on 127.0.0.1:1: context deadline "
            "exceeded");
}

TEST_F(JoinTest, ConcurrentRefusalsShareOneRejoin) {
  std::atomic<int> joins{0};
  AnswerJoinWith([&] { return "admin-" + std::to_string(++joins); });
  std::atomic<int> resets{0};
  executor->SetResetCertFunc([&] { ++resets; });

  auto a = std::async(std::launch::async, [&] { return executor->RejoinAndUpdateCredentials(zv::Context::Background()); });
  auto b = std::async(std::launch::async, [&] { return executor->RejoinAndUpdateCredentials(zv::Context::Background()); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(joins.load(), 1);
  EXPECT_EQ(resets.load(), 1);
  EXPECT_EQ(executor->GetCredentials()->GetAdminToken(), "admin-1");
  // Join first, then the routes are renewed.
  EXPECT_EQ(registry_service.Calls(),
            (std::vector<std::string>{"unregister zvmt@abc node-a", "register zvmt@abc node-a"}));

  // A refusal during the cool-down shares the rejoin; the first one after it
  // rejoins again.
  ASSERT_TRUE(executor->RejoinAndUpdateCredentials(zv::Context::Background()));
  EXPECT_EQ(joins.load(), 1);
  bool rejoined = true;
  zv::platform::testing::Eventually(
      [&] {
        rejoined = executor->RejoinAndUpdateCredentials(zv::Context::Background()).has_value();
        return !rejoined || joins.load() >= 2;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(20));
  ASSERT_TRUE(rejoined);
  EXPECT_EQ(joins.load(), 2);
  EXPECT_EQ(executor->GetCredentials()->GetAdminToken(), "admin-2");
}

// A refused call may have carried more than the admin token (a user's
// password): the executor asks with the admin token alone and rejoins only
// when that is refused too.
TEST_F(JoinTest, RefusalRejoinsOnlyWhenTheAdminTokenAloneIsRefused) {
  struct Case {
    const char* what;
    int probe_status;
    int joins;
  };
  const Case cases[] = {
      {"admin token refused", 401, 1},
      {"admin token holds", 200, 0},
      {"access service unavailable", 503, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> joins{0};
    std::mutex mu;
    std::vector<std::string> probes;
    http.SetHandler([&](const SeenRequest& r) {
      if (r.path == "/access/api/v1/registry/join") {
        ++joins;
        return Answer{200, R"({"token":"fresh"})"};
      }
      if (r.path == "/access/api/v1/topology") {
        std::lock_guard lock(mu);
        probes.push_back(r.headers.Get("Authorization"));
        return Answer{c.probe_status, "{}"};
      }
      return Answer{404, ""};
    });
    auto e = NewJoinExecutor(
        credentials::NewCredentialsService(http.Url() + "/depotrix", http.Url() + "/access", "old"), settings_);
    ASSERT_TRUE(e->OnAdminTokenRefused(zv::Context::Background(), true));
    EXPECT_EQ(joins.load(), c.joins);
    EXPECT_EQ(e->GetCredentials()->GetAdminToken(), c.joins ? "fresh" : "old");
    std::lock_guard lock(mu);
    EXPECT_EQ(probes, std::vector<std::string>{"Bearer old"});
  }
}

TEST_F(JoinTest, FailedRejoinKeepsTokenAndRoutes) {
  executor->UpdateCredentials(credentials::NewCredentialsService(http.Url() + "/depotrix", http.Url() + "/access", "old"));
  http.SetHandler([](const SeenRequest&) { return Answer{400, R"({"errors":[{"message":"join key rotated"}]})"}; });
  bool reset = false;
  executor->SetResetCertFunc([&] { reset = true; });
  auto st = executor->RejoinAndUpdateCredentials(zv::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "cluster join: Failed joining the cluster; Error: join key rotated");
  EXPECT_EQ(executor->GetCredentials()->GetAdminToken(), "old");
  EXPECT_FALSE(reset);
  EXPECT_TRUE(registry_service.Calls().empty());  // never unregistered
}

// The last handle may go while a rejoin runs on the executor's thread: the
// thread is joined once the call in flight returns, and the abandoned rejoin
// renews no routes.
TEST_F(JoinTest, DroppingTheExecutorEndsTheRejoinInFlight) {
  std::promise<void> entered;
  std::atomic<bool> entered_once{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  http.SetHandler([&](const SeenRequest& r) {
    if (r.path == "/access/api/v1/topology") return Answer{401, "{}"};
    if (r.path == "/access/api/v1/registry/join") {
      if (!entered_once.exchange(true)) entered.set_value();
      released.wait_for(std::chrono::seconds(20));
      return Answer{200, R"({"token":"late"})"};
    }
    return Answer{404, ""};
  });
  auto e = NewJoinExecutor(
      credentials::NewCredentialsService(http.Url() + "/depotrix", http.Url() + "/access", "old"), settings_);
  ASSERT_TRUE(e->OnAdminTokenRefused(zv::Context::Background(), false));  // the round runs on its own
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the reset below waits for the call meanwhile
    release.set_value();
  });
  e.reset();  // waits for the join call, then joins the thread
  answer.join();
  EXPECT_TRUE(registry_service.Calls().empty());  // no routes renewed for an executor that is gone
}

TEST(EmptyExecutor, CannotRejoin) {
  auto e = NewEmptyJoinExecutor();
  e->UpdateCredentials(credentials::NewCredentialsService("http://d", "http://a", "t"));
  EXPECT_FALSE(e->RejoinAndUpdateCredentials(zv::Context::Background()));
  EXPECT_EQ(e->GetCredentials()->GetAdminToken(), "t");
}

}  // namespace
}  // namespace zv::accessclient::join
