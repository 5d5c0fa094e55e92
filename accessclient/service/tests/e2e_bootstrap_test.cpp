// The bootstrap and the access client it makes, against the in-process
// stand-in served on one port the way a node's internal entry point serves
// it: the access service under "/access", the repository server under
// "/depotrix" and the router's registry over gRPC.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accessclient/models/errors.h"
#include "accessclient/service/bootstrap.h"
#include "accessclient/utils/jointoken/jointoken.h"
#include "api/access/token/token.h"
#include "platform/testing/sync.h"
#include "platform/testing/threads.h"
#include "testing/standin/standin.h"

namespace zv::accessclient::service {
namespace {

namespace standin = zv::testing::standin;
namespace registry = router::registry;
namespace token = api::access::token;
using namespace std::chrono_literals;
using platform::testing::Eventually;

constexpr char kJoinKey[] = "00112233445566778899aabbccddeeff";
constexpr char kOtherJoinKey[] = "ffeeddccbbaa99887766554433221100";
constexpr char kAdminPassword[] = "e2e-admin-password";
constexpr char kRegisterMethod[] = "/com.zorvik.router.v1.registry.ServiceResource/RegisterService";
constexpr char kUnregisterMethod[] = "/com.zorvik.router.v1.registry.ServiceResource/UnregisterService";
constexpr char kExistsMethod[] = "/com.zorvik.access.v1.token.TokenResource/Exists";

// Index of the first request at or after `from` that `match` accepts; -1 if none.
long Find(const std::vector<standin::RequestRecord>& requests, const std::string& method, const std::string& path,
          long from = 0) {
  for (long i = std::max(from, 0L); i < static_cast<long>(requests.size()); ++i) {
    if (requests[i].method == method && requests[i].path == path) return i;
  }
  return -1;
}

long FindLast(const std::vector<standin::RequestRecord>& requests, const std::string& method,
              const std::string& path) {
  for (long i = static_cast<long>(requests.size()) - 1; i >= 0; --i) {
    if (requests[i].method == method && requests[i].path == path) return i;
  }
  return -1;
}

class BootstrapStandinTest : public ::testing::Test {
 public:  // the case tables below reach the fixture through a reference
  void SetUp() override {
    internal::ForgetProcessServices();
    info_.set_service_id("zvmt@01e2e");
    info_.set_node_id("node-a");
    auto* ep = info_.add_endpoints();
    ep->set_port(8086);
    ep->set_protocol(registry::HTTP1);
    auto* path = ep->add_paths();
    path->set_match("/metadata/(.*)");
    path->set_replace("/$1");
    info_.mutable_health_check_endpoint()->set_port(8086);
    info_.mutable_health_check_endpoint()->set_path("/api/v1/system/ping");
    // A rejoin finishing in the background may still log after the test
    // ends: the lines it writes to are owned by the logger too.
    auto keep = [sink = lines_](const std::string& l) {
      std::lock_guard g(sink->mu);
      sink->lines.push_back(l);
    };
    logger_ = utils::logger::NewBootstrapLogger(keep, keep);
    StartStandin();
  }

  void TearDown() override {
    if (client_) (void)client_->Close();
    client_.reset();
    if (standin_) standin_->Stop();
    internal::ForgetProcessServices();
  }

  void StartStandin() {
    standin::Options opts;
    opts.join_key_hex = kJoinKey;
    opts.admin_password = kAdminPassword;
    auto s = standin::Standin::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    standin_ = std::move(*s);
  }

  Result<std::shared_ptr<AccessClient>> Init(int port, std::string join_key, std::chrono::nanoseconds timeout) {
    auto bootstrap =
        NewAccessClientBootstrapWithTrace(port, info_, std::move(join_key), logger_, models::DefaultTraceIdSupplier(),
                                          models::ServiceVersion{"metadata", "1.2.3", "abc123"});
    return bootstrap->InitClient(zv::Context::Background(), {WithJoinTimeout(timeout)});
  }

  // Joins through the stand-in's port; the test fails when that fails.
  void Join() {
    auto client = Init(standin_->Port(), kJoinKey, 30s);
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
  }

  // Token/Exists over the process-wide connection, which carries the admin
  // token of the moment.
  grpc::Status CallOverGrpc() {
    auto conn = client_->GetGrpcClientProducer()->GetOrCreateGrpcClient();
    if (!conn) return grpc::Status(grpc::StatusCode::INTERNAL, conn.error().Text());
    auto call = (*conn)->NewCallContext(zv::Context::Background());
    (*call)->set_deadline(std::chrono::system_clock::now() + 20s);
    token::TokenExistsRequest req;
    req.set_token_id("none");
    token::TokenExistsResponse resp;
    return token::NewTokenResourceClient((*conn)->GetConnection())->Exists(call->get(), req, &resp);
  }

  std::unique_ptr<standin::Standin> standin_;
  std::shared_ptr<AccessClient> client_;
  registry::RegisterServiceRequest info_;
  std::shared_ptr<utils::logger::BootstrapLogger> logger_;
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(BootstrapStandinTest, InitClientJoinsAndRegistersThroughOnePort) {
  Join();
  ASSERT_TRUE(client_);

  auto joins = standin_->Joins();
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_TRUE(joins[0].accepted) << joins[0].reason;
  auto verified = utils::jointoken::VerifyJoinToken(joins[0].token, kJoinKey);
  ASSERT_TRUE(verified) << verified.error().Text();
  std::vector<std::string> members;
  for (const auto& [key, value] : joins[0].claims.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"exp", "jti", "iat", "iss", "node_id", "service_id"}));
  EXPECT_EQ(joins[0].claims["service_id"], "zvmt@01e2e");
  EXPECT_EQ(joins[0].claims["node_id"], "node-a");
  EXPECT_EQ(joins[0].claims["iss"], "node-a");
  EXPECT_EQ(joins[0].claims["exp"].get<std::int64_t>() - joins[0].claims["iat"].get<std::int64_t>(), 180000);

  auto registrations = standin_->Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].SerializeAsString(), info_.SerializeAsString()) << registrations[0].DebugString();
  EXPECT_TRUE(standin_->Unregistrations().empty());

  // Ping, then join, then registration, each on the one port.
  auto requests = standin_->Requests();
  const long ping = Find(requests, "GET", "/access/api/v1/system/ping");
  const long join = Find(requests, "POST", "/access/api/v1/registry/join");
  const long reg = Find(requests, "GRPC", kRegisterMethod);
  ASSERT_GE(ping, 0);
  EXPECT_GT(join, ping);
  EXPECT_GT(reg, join);
  // Nothing goes to the router registry with a credential.
  EXPECT_EQ(requests[reg].bearer_id, "");

  // REST and gRPC calls of the new client carry the admin token of the join.
  auto users = client_->GetUserService()->GetAllUsers(zv::Context::Background());
  ASSERT_TRUE(users) << users.error().Text();
  auto st = CallOverGrpc();
  ASSERT_TRUE(st.ok()) << st.error_message();
  requests = standin_->Requests();
  EXPECT_EQ(requests[FindLast(requests, "GET", "/access/api/v1/users")].bearer_id, joins[0].admin_token_id);
  EXPECT_EQ(requests[FindLast(requests, "GRPC", kExistsMethod)].bearer_id, joins[0].admin_token_id);
}

TEST_F(BootstrapStandinTest, OneRefusalRejoinsOnceAndTheNextCallCarriesTheNewToken) {
  struct Case {
    std::string name;
    std::string method, path;  // of the refused call, as recorded
    std::function<void(standin::Standin&)> refuse;
    std::function<bool(BootstrapStandinTest&)> call;  // true when the call succeeded
  };
  const Case cases[] = {
      {"REST 401", "GET", "/access/api/v1/users", [](standin::Standin& s) { s.RevokeAdminTokens(); },
       [](BootstrapStandinTest& t) {
         return static_cast<bool>(t.client_->GetUserService()->GetAllUsers(zv::Context::Background()));
       }},
      {"gRPC UNAUTHENTICATED", "GRPC", kExistsMethod, [](standin::Standin& s) { s.RevokeAdminTokens(); },
       [](BootstrapStandinTest& t) { return t.CallOverGrpc().ok(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    internal::ForgetProcessServices();
    StartStandin();
    Join();
    ASSERT_TRUE(client_);

    const std::string old_token = client_->GetCredentials()->GetAdminToken();
    c.refuse(*standin_);
    EXPECT_FALSE(c.call(*this));
    ASSERT_TRUE(Eventually([&] {
      return client_->GetCredentials()->GetAdminToken() != old_token && standin_->Registrations().size() == 2;
    })) << standin_->Registrations().size() << " registrations";
    ASSERT_TRUE(c.call(*this));

    auto joins = standin_->Joins();
    ASSERT_EQ(joins.size(), 2u);
    EXPECT_TRUE(joins[1].accepted) << joins[1].reason;
    EXPECT_NE(joins[1].admin_token_id, joins[0].admin_token_id);
    EXPECT_EQ(standin_->Registrations().size(), 2u);
    ASSERT_EQ(standin_->Unregistrations().size(), 1u);
    EXPECT_EQ(standin_->Unregistrations()[0].service_id(), "zvmt@01e2e");
    EXPECT_EQ(standin_->Unregistrations()[0].node_id(), "node-a");

    auto requests = standin_->Requests();
    const long refused = Find(requests, c.method, c.path);
    ASSERT_GE(refused, 0);
    EXPECT_EQ(requests[refused].bearer_id, joins[0].admin_token_id);
    // The rejoin joins before it touches the registration, so a failed join
    // would leave the routes in place.
    const long rejoin = Find(requests, "POST", "/access/api/v1/registry/join", refused);
    const long unreg = Find(requests, "GRPC", kUnregisterMethod, refused);
    const long reg = Find(requests, "GRPC", kRegisterMethod, refused);
    ASSERT_GE(rejoin, 0);
    EXPECT_GT(unreg, rejoin);
    EXPECT_GT(reg, unreg);
    const long next = FindLast(requests, c.method, c.path);
    ASSERT_GT(next, refused);
    EXPECT_EQ(requests[next].bearer_id, joins[1].admin_token_id);
  }
}

TEST_F(BootstrapStandinTest, RevokedTokenIsReplacedForEveryService) {
  Join();
  ASSERT_TRUE(client_);
  // Services made before the rejoin must not keep the token they were made with.
  auto users = client_->GetUserService();
  auto groups = client_->GetGroupService();
  ASSERT_TRUE(users->GetAllUsers(zv::Context::Background()));
  const std::string old_token = client_->GetCredentials()->GetAdminToken();
  standin_->RevokeAdminTokens();
  EXPECT_FALSE(users->GetAllUsers(zv::Context::Background()));
  ASSERT_TRUE(Eventually([&] { return client_->GetCredentials()->GetAdminToken() != old_token; }));
  auto all = users->GetAllUsers(zv::Context::Background());
  EXPECT_TRUE(all) << all.error().Text();
  auto by_name = groups->GetGroupsByNames(zv::Context::Background(), {"g"});
  EXPECT_TRUE(by_name) << by_name.error().Text();
  EXPECT_TRUE(CallOverGrpc().ok());
  EXPECT_EQ(standin_->Joins().size(), 2u);
}

TEST_F(BootstrapStandinTest, FailuresOfInitClient) {
  struct Case {
    std::string name;
    std::function<int(BootstrapStandinTest&)> setup;  // gives the port to use
    std::string join_key;
    std::string prefix;  // of the error text
    std::string part;    // found in the error text
    std::chrono::milliseconds join_timeout;
    std::size_t joins;  // received by the stand-in, none of them accepted unless `joined`
    bool joined;
  };
  const Case cases[] = {
      {"no router",
       [](BootstrapStandinTest& t) {
         const int port = t.standin_->Port();
         t.standin_.reset();  // nothing listens there any more
         return port;
       },
       kJoinKey, "Cluster join: Service registry ping failed; context deadline exceeded. last error: ",
       "Error while trying to connect to local router at address 'http://localhost:%PORT%/access': ", 1500ms, 0,
       false},
      {"access service unreachable behind the router",
       [](BootstrapStandinTest& t) {
         standin::ScriptedAnswer a;
         a.status = 502;
         a.times = 0;
         t.standin_->Script("GET", "/api/v1/system/ping", a);
         return t.standin_->Port();
       },
       kJoinKey, "Cluster join: Service registry ping failed; context deadline exceeded. last error: ",
       "Error while trying to connect to service registry (Bad Gateway). Please review router request log for "
       "additional information",
       1500ms, 0, false},
      {"join refused", [](BootstrapStandinTest& t) { return t.standin_->Port(); }, kOtherJoinKey,
       "cluster join: Failed joining the cluster; Error: ", "invalid join token", 10s, 1, false},
      {"registration refused",
       [](BootstrapStandinTest& t) {
         standin::ScriptedGrpcAnswer a;
         a.code = grpc::StatusCode::FAILED_PRECONDITION;
         a.message = "registry is read-only";
         t.standin_->ScriptGrpc(kRegisterMethod, a);
         return t.standin_->Port();
       },
       kJoinKey, "failed registering to local router: ", "registry is read-only", 10s, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    internal::ForgetProcessServices();
    StartStandin();
    const int port = c.setup(*this);
    auto res = Init(port, c.join_key, c.join_timeout);
    ASSERT_FALSE(res);
    const std::string text = res.error().Text();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    std::string part = c.part;
    if (auto at = part.find("%PORT%"); at != std::string::npos) part.replace(at, 6, std::to_string(port));
    EXPECT_NE(text.find(part), std::string::npos) << text;
    if (standin_) {
      auto joins = standin_->Joins();
      EXPECT_EQ(joins.size(), c.joins);
      for (const auto& j : joins) EXPECT_EQ(j.accepted, c.joined) << j.reason;
      EXPECT_TRUE(standin_->Registrations().empty());
    }
  }
}


// Threads of this process now, leaving out the in-process stand-in's
// threads that serve single connections.
int ThreadCount() {
  return platform::testing::ThreadCount("standin-conn");
}

int StatusOf(const zv::Error& err) {
  const auto* errs = models::AsAccessErrors(err);
  return errs ? errs->StatusCode : 0;
}

// The login calls send the admin token beside a user's credentials; the
// user's wrong password is refused 401, which must not make the service
// rejoin: the executor asks with the admin token alone first.
TEST_F(BootstrapStandinTest, UserLoginsThroughTheRepositoryServer) {
  Join();
  ASSERT_TRUE(client_);
  models::UserResponse alice;
  alice.UserName = "alice";
  alice.Email = "alice@example.com";
  standin_->PutUser(alice, "right");
  auto auth = client_->GetAuthService();
  const zv::Context ctx = zv::Context::Background();

  auto ok = auth->AccessAuthenticate(ctx, "alice", "right", "zvmt@01e2e");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Email, "alice@example.com");
  auto token = standin_->IssueToken({{"sub", "zvac@1/users/alice"}, {"aud", "*"}});
  ASSERT_TRUE(token);
  auto by_token = auth->AccessTokenAuthenticate(ctx, *token, "zvmt@01e2e");
  ASSERT_TRUE(by_token) << by_token.error().Text();
  EXPECT_EQ(by_token->UserName, "alice");

  struct Case {
    const char* what;
    std::function<Result<models::UserResponse>()> call;
  };
  const Case refusals[] = {
      {"wrong password", [&] { return auth->AccessAuthenticate(ctx, "alice", "wrong", "zvmt@01e2e"); }},
      {"unknown user", [&] { return auth->AccessAuthenticate(ctx, "mallory", "x", "zvmt@01e2e"); }},
      {"forged token", [&] { return auth->AccessTokenAuthenticate(ctx, "a.b.c", "zvmt@01e2e"); }},
  };
  const std::size_t before = standin_->Requests().size();
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    auto refused = c.call();
    ASSERT_FALSE(refused);
    EXPECT_EQ(StatusOf(refused.error()), 401);
  }
  // The admin token was asked about on its own (once: the later refusals
  // share that answer), and it holds.
  auto requests = standin_->Requests();
  const long probe = Find(requests, "GET", "/access/api/v1/topology", static_cast<long>(before));
  ASSERT_GE(probe, 0);
  EXPECT_EQ(requests[probe].status, 200);
  EXPECT_EQ(standin_->Joins().size(), 1u);
  EXPECT_TRUE(standin_->Unregistrations().empty());
}

TEST_F(BootstrapStandinTest, SingleSignOnInformation) {
  Join();
  ASSERT_TRUE(client_);
  auto info = client_->GetSsoService()->AccessSsoInfo(zv::Context::Background(), "zvmt@01e2e",
                                                      "https://node.example/ui/?a=b");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(info->Enabled);
  EXPECT_NE(info->LoginUrl.find("/depotrix/openid/zvmt@01e2e/login?redirect=https%3A%2F%2Fnode.example%2Fui%2F%3Fa%3Db"),
            std::string::npos)
      << info->LoginUrl;
  EXPECT_FALSE(info->UserInfoUrl.empty());
  auto bad = client_->GetSsoService()->AccessSsoInfo(zv::Context::Background(), "zv.mt@x", "https://x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(StatusOf(bad.error()), 400);
}

// Refusals while the admin token is revoked share one rejoin: the refused
// calls wait for it on their own threads, no thread is started per refusal.
TEST_F(BootstrapStandinTest, ManyConcurrentRefusalsStartOneRejoin) {
  Join();
  ASSERT_TRUE(client_);
  auto users = client_->GetUserService();
  ASSERT_TRUE(users->GetAllUsers(zv::Context::Background()));  // connections and pools are up

  constexpr int kCallers = 1000;
  standin::ScriptedAnswer refused;
  refused.status = 401;
  refused.body = standin::ErrorBody("UNAUTHORIZED", "Bad credentials");
  refused.times = kCallers;
  standin_->Script("GET", "/api/v1/users", refused);
  standin::ScriptedAnswer slow_join;  // keeps the rejoin in flight while refusals arrive
  slow_join.delay = 300ms;
  standin_->Script("POST", "/api/v1/registry/join", slow_join);
  standin_->RevokeAdminTokens();

  const int baseline = ThreadCount();
  std::latch returned(kCallers);
  std::latch measured(1);
  std::atomic<int> unauthorized{0};
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      auto r = users->GetAllUsers(zv::Context::Background());
      if (!r && StatusOf(r.error()) == 401) ++unauthorized;
      returned.count_down();
      measured.wait();
    });
  }
  returned.wait();
  // Every caller is still alive, parked on the latch.
  const int extra = ThreadCount() - baseline - kCallers;
  measured.count_down();
  for (auto& t : callers) t.join();

  EXPECT_EQ(unauthorized.load(), kCallers);
  EXPECT_LT(extra, 10) << "threads: " << baseline << " before, " << extra << " extra";
  EXPECT_EQ(standin_->Joins().size(), 2u);
  EXPECT_EQ(standin_->Registrations().size(), 2u);
  ASSERT_TRUE(users->GetAllUsers(zv::Context::Background()));  // with the new token
}

// The root certificate changes at the access service: the old admin token
// is refused, the service rejoins, and a token signed with the old key must
// no longer verify, although the caller dropped the bootstrap long ago.
TEST_F(BootstrapStandinTest, RejoinAfterARootKeyChangeDropsTheOldKey) {
  Join();  // the bootstrap is gone once Join returns
  ASSERT_TRUE(client_);
  auto tokens = client_->GetTokenService();
  const models::ServiceId me{"zvmt", "01e2e"};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto old_token = standin_->IssueToken({{"aud", "*"}, {"iat", now}, {"exp", now + 600}, {"jti", "before"}});
  ASSERT_TRUE(old_token);
  auto before = tokens->VerifyToken(zv::Context::Background(), *old_token, me);
  ASSERT_TRUE(before && before->IsValid());  // the root key is cached now

  ASSERT_TRUE(standin_->RotateRootKey());
  EXPECT_FALSE(client_->GetUserService()->GetAllUsers(zv::Context::Background()));  // refused, rejoined
  ASSERT_TRUE(Eventually([&] { return standin_->Registrations().size() == 2; }));
  EXPECT_TRUE(client_->GetUserService()->GetAllUsers(zv::Context::Background()));

  auto after = tokens->VerifyToken(zv::Context::Background(), *old_token, me);
  ASSERT_TRUE(after) << after.error().Text();
  ASSERT_TRUE(after->IsInvalid());
  const auto* server = after->VerificationError->As<AccessServerTokenVerificationError>();
  ASSERT_NE(server, nullptr) << after->VerificationError->Text();
  EXPECT_EQ(server->AccessClientError, VerificationErrorTypes::InvalidSignature);
  auto fresh = standin_->IssueToken({{"aud", "*"}, {"iat", now}, {"exp", now + 600}, {"jti", "after"}});
  ASSERT_TRUE(fresh);
  auto good = tokens->VerifyToken(zv::Context::Background(), *fresh, me);
  ASSERT_TRUE(good && good->IsValid());
}

}  // namespace
}  // namespace zv::accessclient::service
