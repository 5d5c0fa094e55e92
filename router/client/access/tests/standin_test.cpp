// The join, the heartbeat and the topology against the platform stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "platform/http/server/server.h"
#include "platform/jws/base64.h"
#include "platform/testing/temp_dir.h"
#include "platform/tracing/span.h"
#include "router/client/access/access.h"
#include "router/client/access/join/join.h"
#include "router/client/testsupport/support.h"
#include "router/utils/log/log.h"
#include "testing/standin/standin.h"

namespace zv::router::client::access {
namespace {

namespace fs = std::filesystem;
namespace sr = api::access::serviceregistry;
namespace standin = zv::testing::standin;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using client::testsupport::FreePort;
using client::testsupport::Eventually;

constexpr char kJoinKey[] = "00112233445566778899aabbccddeeff";
constexpr char kJoinPath[] = "/api/v1/registry/join/router";

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A real executor whose rejoins wait for the test's word, so that refusals
// can be made to arrive while one runs.
class GatedRejoin final : public join::Executor {
 public:
  explicit GatedRejoin(std::shared_ptr<join::Executor> inner) : inner_(std::move(inner)) {}
  zv::Result<join::Response> Execute(const zv::Context& ctx) override { return inner_->Execute(ctx); }
  zv::Result<join::Response> Rejoin(const zv::Context& ctx) override {
    ++calls;
    gate_.wait();
    auto out = inner_->Rejoin(ctx);
    ++finished;
    return out;
  }
  void Open() { release_.set_value(); }

  std::atomic<int> calls{0};
  std::atomic<int> finished{0};

 private:
  std::shared_ptr<join::Executor> inner_;
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
};

class AgainstStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
    auto created = utils::home::TryCreate();
    ASSERT_TRUE(created);
    home_ = *created;
    node_ = utils::nodeinfo::NewHolder({"zvgw", "01abc"}, "node-1");
    auto http = httpclient::NewHolder(zv::Context::Background(), node_, home_);
    ASSERT_TRUE(http) << http.error().Text();
    http_ = *http;
    StartStandin(false);
    options_.ping_retry_wait = std::chrono::milliseconds(20);
    options_.join_retry_wait = std::chrono::milliseconds(20);
  }
  void TearDown() override {
    standin_.reset();
  }

  void StartStandin(bool call_check_url) {
    standin_.reset();
    standin::Options o;
    o.join_key_hex = kJoinKey;
    o.call_check_url = call_check_url;
    auto s = standin::Standin::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    standin_ = std::move(*s);
    config_.Router.ServiceRegistry.Url = standin_->AccessUrl();
    // The stand-in serves gRPC on its REST port, in place of the router's
    // internal entry point that passes heartbeats on.
    config_.Router.Entrypoints.InternalPort = standin_->Port();
    config_.Router.Entrypoints.ExternalPort = FreePort();
    config_.Shared.Node.Ip = "127.0.0.1";
    config_.Shared.Security.BootstrapKeysReadTimeoutSecs = 20;
    config_.Router.ServiceRegistry.SkipJoinConnectivityTest = !call_check_url;
  }

  std::shared_ptr<join::Executor> NewJoin(std::string key = kJoinKey) {
    return join::NewExecutor(config_, [key] { return zv::Result<std::string>(key); }, node_, http_, options_);
  }

  zv::platform::testing::TempDir tmp_{"router-standin"};
  const std::string dir_ = tmp_.Path();
  utils::home::AppHomePtr home_;
  utils::nodeinfo::HolderPtr node_;
  std::shared_ptr<httpclient::Holder> http_;
  std::unique_ptr<standin::Standin> standin_;
  utils::configmodel::Config config_;
  join::ExecutorOptions options_;
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  std::unique_ptr<X509, X509Free> cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

TEST_F(AgainstStandin, JoinAnswersTheConnectivityCheckAndWritesUsableTlsFiles) {
  StartStandin(true);
  auto joined = NewJoin()->Execute(zv::Context::Background());
  ASSERT_TRUE(joined) << joined.error().Text();
  const auto joins = standin_->Joins();
  ASSERT_THAT(joins, SizeIs(1));
  EXPECT_TRUE(joins[0].accepted) << joins[0].reason;
  EXPECT_EQ(joins[0].claims["check_url"], join::CheckUrl(false, "127.0.0.1", config_.Router.Entrypoints.ExternalPort));
  EXPECT_FALSE(joined->AdminToken.empty());
  EXPECT_EQ(joined->Tls.TlsMinimalVersion, "TLS-1.2");

  // A key file left readable by others by an older run must not stay so.
  std::ofstream(home_->ServerKeyFile()) << "old";
  ::chmod(home_->ServerKeyFile().c_str(), 0644);
  const mode_t mask = ::umask(027);
  auto written = join::WriteTlsFiles(zv::Context::Background(), *home_, joined->Tls);
  ::umask(mask);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(ModeOf(home_->ServerKeyFile()), 0600);
  EXPECT_EQ(ModeOf(home_->ServerCertFile()), 0744 & ~027);
  EXPECT_EQ(ModeOf(home_->RootCertFile()), 0744 & ~027);

  // The server certificate is the platform root's signature over the key
  // pair the router made.
  auto root = ReadCert(home_->RootCertFile());
  auto cert = ReadCert(home_->ServerCertFile());
  ASSERT_TRUE(root);
  ASSERT_TRUE(cert);
  EXPECT_EQ(platform::jws::Base64StdEncode(joined->Tls.RootCA),
            platform::jws::Base64StdEncode(standin_->Authority().RootDer()));
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(root.get())), 1);
  FILE* f = std::fopen(home_->ServerKeyFile().c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::unique_ptr<EVP_PKEY, PKeyFree> key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // The HTTP clients take the root in.
  testsupport::LogCapture logs(utils::log::Level::kDebug);
  ASSERT_TRUE(http_->LoadTrustedCAs(zv::Context::Background(), home_));
  EXPECT_THAT(logs.With("successfully loaded as trusted CAs"), SizeIs(1));
  EXPECT_THAT(logs.With("access-root-ca.crt"), SizeIs(1));
}

TEST_F(AgainstStandin, ConflictIsRetriedOtherRefusalsEndTheJoin) {
  struct Case {
    const char* name;
    std::vector<standin::ScriptedAnswer> scripts;
    std::string join_key;
    std::size_t conflicts_logged;
    std::string error;  // empty: joined
  };
  const std::string busy = standin::ErrorBody("CONFLICT", "busy");
  const Case cases[] = {
      {"409 twice then 200", {{409, busy, "application/json", {}, 2}}, kJoinKey, 2, ""},
      {"409 without a body", {{409, "", "application/json", {}, 1}}, kJoinKey, 0,
       "Cluster join: Failed joining the cluster; Error: Could not parse error from service registry, status code: "
       "409, raw body: "},
      {"wrong join key", {}, "ffeeddccbbaa99887766554433221100", 0,
       "Cluster join: Failed joining the cluster; Error: Error response from service registry, status code: 403; "
       "message: "},
  };
  for (const auto& c : cases) {
    standin_->ClearScripts();
    for (const auto& s : c.scripts) standin_->Script("POST", kJoinPath, s);
    testsupport::LogCapture logs(utils::log::Level::kDebug);
    auto joined = NewJoin(c.join_key)->Execute(zv::Context::Background());
    const auto conflicts = logs.With("Cluster join: Error during cluster join: ");
    EXPECT_THAT(conflicts, SizeIs(c.conflicts_logged)) << c.name;
    for (const auto& line : conflicts) {
      EXPECT_THAT(line, HasSubstr("Error response from service registry, status code: 409; message: busy; Retrying..."));
      EXPECT_THAT(line, HasSubstr("level=warning"));
    }
    if (c.error.empty()) {
      ASSERT_TRUE(joined) << c.name << ": " << joined.error().Text();
      EXPECT_FALSE(joined->AdminToken.empty());
    } else {
      ASSERT_FALSE(joined) << c.name;
      EXPECT_THAT(joined.error().Text(), StartsWith(c.error)) << c.name;
    }
  }
}

TEST_F(AgainstStandin, AnswerIsAcceptedFrom35sOldTo5sAhead) {
  // The router's clock is moved against the stand-in's; the offsets keep a
  // second's margin since the two read the clock at different moments.
  struct Case {
    std::int64_t router_ahead;  // seconds
    std::string error;          // empty: joined
  };
  const Case cases[] = {
      {0, ""},
      {30, ""},
      {37, "Failed parsing join response: jwt too old; iat: "},
      {-4, ""},
      {-7, "Failed parsing join response: token used at: "},
  };
  for (const auto& c : cases) {
    options_.clock = [ahead = c.router_ahead] { return Now() + ahead; };
    auto executor = NewJoin();
    auto joined = executor->Execute(zv::Context::Background());
    if (c.error.empty()) {
      EXPECT_TRUE(joined) << c.router_ahead << ": " << joined.error().Text();
    } else {
      ASSERT_FALSE(joined) << c.router_ahead;
      EXPECT_THAT(joined.error().Text(), StartsWith("Cluster join: Failed joining the cluster; Error: " + c.error))
          << c.router_ahead;
    }
  }
  // A refused answer is not asked again.
  EXPECT_THAT(standin_->Joins(), SizeIs(std::size(cases)));
}

sr::HeartbeatInfo OneService(const std::string& id) {
  sr::HeartbeatInfo hb;
  auto* s = hb.add_services();
  s->set_service_id(id);
  s->set_node_id("node-1");
  s->set_ip("127.0.0.1");
  s->set_state(sr::HEALTHY);
  auto* e = s->add_endpoints();
  e->set_port(8081);
  e->add_paths("/mt");
  return hb;
}

TEST_F(AgainstStandin, HeartbeatShowsInTheTopology) {
  auto executor = NewJoin();
  auto joined = executor->Execute(zv::Context::Background());
  ASSERT_TRUE(joined) << joined.error().Text();
  auto client = NewClient(config_, *joined, executor, http_);

  auto sent = client->SendHeartbeat(zv::Context::Background(), OneService("zvmt@01abc"));
  ASSERT_TRUE(sent) << sent.error().Text();
  ASSERT_THAT(standin_->Heartbeats(), SizeIs(1));
  ASSERT_EQ(standin_->Topology().services_size(), 1);

  auto topology = client->GetTopology(zv::Context::Background());
  ASSERT_TRUE(topology) << topology.error().Text();
  ASSERT_THAT(topology->Services, SizeIs(1));
  const auto& s = topology->Services[0];
  EXPECT_EQ(s.service_id(), "zvmt@01abc");
  EXPECT_EQ(s.node_id(), "node-1");
  EXPECT_EQ(s.state(), sr::HEALTHY);
  ASSERT_EQ(s.endpoints_size(), 1);
  EXPECT_EQ(s.endpoints(0).port(), 8081);
  EXPECT_NE(s.last_heartbeat(), 0);
}

TEST_F(AgainstStandin, RefusedTopologyStartsExactlyOneRejoin) {
  auto real = NewJoin();
  auto joined = real->Execute(zv::Context::Background());
  ASSERT_TRUE(joined) << joined.error().Text();
  auto executor = std::make_shared<GatedRejoin>(real);
  auto client = NewClient(config_, *joined, executor, http_);
  standin_->RevokeAdminTokens();

  // A refused heartbeat reports the refusal and starts no rejoin.
  auto refused = client->SendHeartbeat(zv::Context::Background(), OneService("zvmt@01abc"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), StartsWith("failed closing Access grpc client: "));

  // Three refused reads while the rejoin waits: one rejoin.
  for (int i = 0; i < 3; ++i) {
    auto topology = client->GetTopology(zv::Context::Background());
    ASSERT_FALSE(topology);
    EXPECT_EQ(topology.error().Text(), "bad response status: 401 Unauthorized");
  }
  EXPECT_TRUE(Eventually([&] { return executor->calls.load() == 1; }));
  executor->Open();
  ASSERT_TRUE(Eventually([&] { return executor->finished.load() == 1; }));
  EXPECT_EQ(executor->calls.load(), 1);
  EXPECT_THAT(standin_->Joins(), SizeIs(2));

  // Both the next read and the next heartbeat carry the new token.
  EXPECT_TRUE(client->GetTopology(zv::Context::Background()));
  auto sent = client->SendHeartbeat(zv::Context::Background(), OneService("zvmt@01abc"));
  EXPECT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(executor->calls.load(), 1);
}

}  // namespace
}  // namespace zv::router::client::access
