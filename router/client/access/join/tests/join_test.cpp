#include "router/client/access/join/join.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "accessclient/utils/joinkey/joinkey.h"
#include "accessclient/utils/jointoken/jointoken.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "platform/testing/temp_dir.h"
#include "router/client/testsupport/support.h"

namespace zv::router::client::access::join {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::HasSubstr;
using testsupport::FreePort;

const std::string kJoinKey = "000102030405060708090a0b0c0d0e0f";  // 16 bytes: padded to 32 when signing

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string AnswerToken(json claims, std::string_view alg = "HS256", std::string key_hex = kJoinKey,
                        std::string kid = "") {
  auto secret = accessclient::utils::joinkey::GetSigningKey(key_hex);
  if (kid.empty()) kid = *accessclient::utils::joinkey::GetKeyId(kJoinKey);
  json header = {{"alg", alg}, {"kid", kid}, {"typ", "JWT"}};
  return *platform::jws::Sign(header, claims, *platform::jws::Key::Hmac(*secret));
}

json AnswerClaims(std::int64_t iat) {
  return {{"iat", iat},
          {"token", "admin-token"},
          {"tls_enabled", true},
          {"tls_minimal_version", "TLS-1.2"},
          {"root_cert", platform::jws::Base64StdEncode("root-der")},
          {"signed_cert", platform::jws::Base64StdEncode("cert-der")}};
}

TEST(CheckAnswer, AcceptsIssueTimesFrom35sBeforeTo5sAfter) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::int64_t offset;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {0, ""},
      {-30, ""},
      {-36, "jwt too old; iat: 1699999964; expected minimum: 1699999965"},
      {4, ""},
      {6, "token used at: 1700000000 but was issued at: 1700000006"},
  };
  for (const auto& c : cases) {
    auto got = CheckAnswer(zv::Context::Background(), AnswerToken(AnswerClaims(now + c.offset)), kJoinKey, now);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.offset << ": " << got.error().Text();
      EXPECT_EQ((*got)["token"], "admin-token");
    } else {
      ASSERT_FALSE(got) << c.offset;
      EXPECT_EQ(got.error().Text(), "Failed parsing join response: " + c.error);
    }
  }
}

TEST(CheckAnswer, RefusesOtherAlgorithmsKeysAndExpiredTokens) {
  const std::int64_t now = Now();
  json expired = AnswerClaims(now - 1);
  expired["exp"] = now - 1;
  const std::string cases[] = {
      AnswerToken(AnswerClaims(now), "HS512"),
      AnswerToken(AnswerClaims(now), "HS256", "ffeeddccbbaa99887766554433221100"),
      AnswerToken(expired),
      "not-a-token",
  };
  for (const auto& token : cases) {
    auto got = CheckAnswer(zv::Context::Background(), token, kJoinKey, now);
    ASSERT_FALSE(got) << token;
    EXPECT_THAT(got.error().Text(), testing::StartsWith("Failed parsing join response: "));
  }
  // Another key id alone is only worth a warning.
  EXPECT_TRUE(CheckAnswer(zv::Context::Background(), AnswerToken(AnswerClaims(now), "HS256", kJoinKey, "other"),
                          kJoinKey, now));
}

// An expiry of 2^63 seconds or more lies in the future, however it is written;
// it must not wrap into the past.
TEST(CheckAnswer, ExpiryBeyondTheIntegerRangeIsNotExpired) {
  const std::int64_t now = Now();
  for (const double exp : {9223372036854775808.0, 1e300}) {
    json claims = AnswerClaims(now);
    claims["exp"] = exp;
    auto got = CheckAnswer(zv::Context::Background(), AnswerToken(claims), kJoinKey, now);
    EXPECT_TRUE(got) << exp << ": " << got.error().Text();
  }
}

TEST(ErrorFromBody, Texts) {
  struct Case {
    int status;
    std::string body;
    std::string text;
    bool access_error;
  };
  const Case cases[] = {
      {409, R"({"errors":[{"code":"C","message":"busy","detail":"later"},{"message":"x"}]})",
       "Error response from service registry, status code: 409; message: busy; detail: later", true},
      {401, R"({"errors":[{"code":"C"}]})", "Error response from service registry, status code: 401", true},
      {403, "{}", "Error response from service registry with no message, status code: 403", true},
      {403, "null", "Error response from service registry with no message, status code: 403", true},
      {409, "", "Could not parse error from service registry, status code: 409, raw body: ", false},
      {500, "<html>", "Could not parse error from service registry, status code: 500, raw body: <html>", false},
      {502, R"({"errors":[{"message":"m"}]})",
       "Error while trying to connect to service registry (Bad Gateway). Please review router request log on target "
       "for additional information",
       false},
  };
  for (const auto& c : cases) {
    const zv::Error err = ErrorFromBody(zv::Context::Background(), c.status, c.body);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(err.As<AccessErrorResponse>() != nullptr, c.access_error) << c.text;
  }
}

TEST(CheckUrl, SchemeFollowsAdvertisedTls) {
  EXPECT_EQ(CheckUrl(false, "10.0.0.5", 8082), "http://10.0.0.5:8082/router/api/v1/system/ping");
  EXPECT_EQ(CheckUrl(true, "10.0.0.5", 443), "https://10.0.0.5:443/router/api/v1/system/ping");
  EXPECT_EQ(CheckUrl(false, "fd00::5", 8082), "http://[fd00::5]:8082/router/api/v1/system/ping");
}

// A small access service: scripted answers for ping and join, and a hook run
// while a join request is being answered.
class FakeAccess {
 public:
  struct Answer {
    int status;
    std::string body;  // "" with status 200 on the join: a valid answer token
  };

  FakeAccess() {
    server_ = std::make_unique<platform::http::Server>(
        platform::http::ServerOptions{}, [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          Answer a{200, ""};
          std::function<void(const json&)> hook;
          {
            std::lock_guard lock(mu_);
            auto& queue = r.Path() == "/access/api/v1/system/ping" ? pings_ : joins_;
            if (r.Path() == "/access/api/v1/registry/join/router") {
              join_tokens_.push_back(*r.Body().ReadAll());
              hook = on_join_;
            } else {
              ++ping_count_;
            }
            if (!queue.empty()) {
              a = queue.front();
              queue.pop_front();
            }
          }
          if (hook) hook(platform::jws::Parse(join_tokens_.back())->claims);
          if (a.status == 200 && a.body.empty() && r.Path() != "/access/api/v1/system/ping") {
            a.body = AnswerToken(AnswerClaims(Now()));
          }
          w.WriteHeader(a.status);
          (void)w.Write(a.body);
        });
    EXPECT_TRUE(server_->Start());
  }
  ~FakeAccess() { (void)server_->Stop(std::chrono::milliseconds(1000)); }

  std::string Url() const { return "http://" + server_->Addresses().front() + "/access"; }
  void ScriptPing(Answer a) {
    std::lock_guard lock(mu_);
    pings_.push_back(std::move(a));
  }
  void ScriptJoin(Answer a) {
    std::lock_guard lock(mu_);
    joins_.push_back(std::move(a));
  }
  void OnJoin(std::function<void(const json&)> hook) {
    std::lock_guard lock(mu_);
    on_join_ = std::move(hook);
  }
  std::vector<std::string> JoinTokens() {
    std::lock_guard lock(mu_);
    return join_tokens_;
  }
  int Pings() {
    std::lock_guard lock(mu_);
    return ping_count_;
  }

 private:
  std::mutex mu_;
  std::deque<Answer> pings_, joins_;
  std::vector<std::string> join_tokens_;
  int ping_count_ = 0;
  std::function<void(const json&)> on_join_;
  std::unique_ptr<platform::http::Server> server_;
};

class JoinTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_PRODUCT_HOME", dir_.c_str(), 1);
    auto created = utils::home::TryCreate();
    ASSERT_TRUE(created);
    home_ = *created;
    node_ = utils::nodeinfo::NewHolder({"zvgw", "abc"}, "node-1");
    auto http = httpclient::NewHolder(zv::Context::Background(), node_, home_);
    ASSERT_TRUE(http);
    http_ = *http;
    config_.Router.ServiceRegistry.Url = access_.Url();
    config_.Shared.Node.Ip = "127.0.0.1";
    config_.Shared.Security.BootstrapKeysReadTimeoutSecs = 20;
    config_.Router.ServiceRegistry.SkipJoinConnectivityTest = true;
    options_.ping_retry_wait = std::chrono::milliseconds(10);
    options_.join_retry_wait = std::chrono::milliseconds(10);
    options_.rsa_bits = 1024;  // generation speed only; the size is not under test
  }

  std::shared_ptr<Executor> NewJoin() {
    return NewExecutor(config_, [] { return zv::Result<std::string>(kJoinKey); }, node_, http_, options_);
  }

  FakeAccess access_;
  zv::platform::testing::TempDir tmp_{"router-join"};
  const std::string dir_ = tmp_.Path();
  utils::home::AppHomePtr home_;
  utils::nodeinfo::HolderPtr node_;
  std::shared_ptr<httpclient::Holder> http_;
  utils::configmodel::Config config_;
  ExecutorOptions options_;
};

TEST_F(JoinTest, PingRetriesThenJoinsAndSignsTheRequest) {
  access_.ScriptPing({503, ""});
  access_.ScriptPing({503, ""});
  auto response = NewJoin()->Execute(zv::Context::Background());
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(access_.Pings(), 3);
  EXPECT_EQ(response->AdminToken, "admin-token");
  EXPECT_TRUE(response->Tls.Enabled);
  EXPECT_EQ(response->Tls.TlsMinimalVersion, "TLS-1.2");
  EXPECT_EQ(response->Tls.RootCA, "root-der");
  EXPECT_EQ(response->Tls.ServerCert, "cert-der");

  const auto tokens = access_.JoinTokens();
  ASSERT_EQ(tokens.size(), 1u);
  auto token = accessclient::utils::jointoken::VerifyJoinToken(tokens[0], kJoinKey);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->header.dump(),
            R"({"alg":"HS256","kid":")" + *accessclient::utils::joinkey::GetKeyId(kJoinKey) + R"(","typ":"JWT"})");
  const json& claims = token->claims;
  std::vector<std::string> names;
  for (const auto& [k, v] : claims.items()) names.push_back(k);
  EXPECT_THAT(names, testing::ElementsAre("exp", "jti", "iat", "service_id", "node_id", "node_ip", "check_url",
                                          "public_key"));
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 180);
  EXPECT_FALSE(claims["jti"].get<std::string>().empty());
  EXPECT_EQ(claims["service_id"], "zvgw@abc");
  EXPECT_EQ(claims["check_url"], "");
  // The key sent is the public half of the private key returned.
  auto priv = platform::jws::ParsePrivateKeyDer(response->Tls.ServerPrivateKey);
  ASSERT_TRUE(priv);
  EXPECT_EQ(platform::jws::Base64StdEncode(*priv->PublicKeyDer()), claims["public_key"].get<std::string>());
}

TEST_F(JoinTest, ConflictIsRetriedOtherRefusalsAreNot) {
  struct Case {
    std::vector<FakeAccess::Answer> answers;
    std::size_t attempts;
    std::string error;  // empty: joined
  };
  const std::string busy = R"({"errors":[{"message":"busy"}]})";
  const Case cases[] = {
      {{{409, busy}, {409, busy}}, 3, ""},
      {{{401, busy}}, 1, "Cluster join: Failed joining the cluster; Error: Error response from service registry, "
                         "status code: 401; message: busy"},
      {{{409, ""}}, 1, "Cluster join: Failed joining the cluster; Error: Could not parse error from service "
                       "registry, status code: 409, raw body: "},
      {{{502, busy}}, 1, "Cluster join: Failed joining the cluster; Error: Error while trying to connect to service "
                         "registry (Bad Gateway). Please review router request log on target for additional "
                         "information"},
      {{{200, "garbage"}}, 1, "Cluster join: Failed joining the cluster; Error: Failed parsing join response: "},
  };
  for (const auto& c : cases) {
    FakeAccess access;
    for (const auto& a : c.answers) access.ScriptJoin(a);
    config_.Router.ServiceRegistry.Url = access.Url();
    auto response = NewJoin()->Execute(zv::Context::Background());
    EXPECT_EQ(access.JoinTokens().size(), c.attempts) << c.error;
    if (c.error.empty()) {
      EXPECT_TRUE(response) << response.error().Text();
    } else {
      ASSERT_FALSE(response);
      EXPECT_THAT(response.error().Text(), testing::StartsWith(c.error));
    }
  }
}

TEST_F(JoinTest, ConflictUntilTheJoinTimeoutReportsTheLastConflict) {
  config_.Shared.Security.BootstrapKeysReadTimeoutSecs = 1;
  options_.join_retry_wait = std::chrono::milliseconds(100);
  for (int i = 0; i < 100; ++i) access_.ScriptJoin({409, R"({"errors":[{"message":"busy"}]})"});
  // The third attempt is still unanswered when the join's time is up.
  std::atomic<int> joins{0};
  access_.OnJoin([&](const json&) {
    if (++joins == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  });
  auto response = NewJoin()->Execute(zv::Context::Background());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().Text(),
            "Cluster join: Failed joining the cluster; Error: Error response from service registry, status code: "
            "409; message: busy");
}

TEST_F(JoinTest, ConnectivityTestAnswersOnTheExternalPortDuringTheJoin) {
  config_.Router.ServiceRegistry.SkipJoinConnectivityTest = false;
  config_.Router.Entrypoints.ExternalPort = FreePort();
  struct Seen {
    std::string check_url;
    int ping_status = 0;
    std::string ping_body, service_id, node_id;
    int other_status = 0;
    bool grpc_path_failed = false;
  } seen;
  access_.OnJoin([&](const json& claims) {
    platform::http::Client client({});
    seen.check_url = claims["check_url"];
    if (auto r = client.Get(zv::Context::Background(), seen.check_url)) {
      seen.ping_status = r->status;
      seen.ping_body = r->body;
      seen.service_id = r->headers.Get("X-Zorvik-Service-Id");
      seen.node_id = r->headers.Get("X-Zorvik-Node-Id");
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(config_.Router.Entrypoints.ExternalPort);
    if (auto r = client.Get(zv::Context::Background(), base + "/anything")) seen.other_status = r->status;
    seen.grpc_path_failed =
        !client.Get(zv::Context::Background(), base + "/com.zorvik.access.v1.X/Y").has_value();
  });
  auto response = NewJoin()->Execute(zv::Context::Background());
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(seen.check_url, CheckUrl(false, "127.0.0.1", config_.Router.Entrypoints.ExternalPort));
  EXPECT_EQ(seen.ping_status, 200);
  EXPECT_EQ(seen.ping_body, "OK");
  EXPECT_EQ(seen.service_id, "zvgw@abc");
  EXPECT_EQ(seen.node_id, "node-1");
  EXPECT_EQ(seen.other_status, 503);
  EXPECT_TRUE(seen.grpc_path_failed);
  // The port is free again once the join is over.
  platform::http::ServerOptions o;
  o.addresses = {"127.0.0.1:" + std::to_string(config_.Router.Entrypoints.ExternalPort)};
  platform::http::Server again(o, [](auto&, auto&) {});
  EXPECT_TRUE(again.Listen());
}

TEST_F(JoinTest, RejoinReusesTheKeyPair) {
  auto executor = NewJoin();
  auto first = executor->Execute(zv::Context::Background());
  ASSERT_TRUE(first);
  auto second = executor->Rejoin(zv::Context::Background());
  ASSERT_TRUE(second);
  EXPECT_EQ(first->Tls.ServerPrivateKey, second->Tls.ServerPrivateKey);
  const auto tokens = access_.JoinTokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(platform::jws::Parse(tokens[0])->claims["public_key"], platform::jws::Parse(tokens[1])->claims["public_key"]);
  EXPECT_NE(platform::jws::Parse(tokens[0])->claims["jti"], platform::jws::Parse(tokens[1])->claims["jti"]);
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(JoinTest, TlsFilesArePemWithTheirModes) {
  // An older key file readable by others must not stay so.
  std::ofstream(home_->ServerKeyFile()) << "old";
  ::chmod(home_->ServerKeyFile().c_str(), 0644);
  const mode_t mask = ::umask(022);
  ResponseTls tls{true, "TLS-1.2", "root-der", "key-der", ""};
  ASSERT_TRUE(WriteTlsFiles(zv::Context::Background(), *home_, tls));
  ::umask(mask);
  EXPECT_EQ(ModeOf(home_->ServerKeyFile()), 0600);
  EXPECT_EQ(ModeOf(home_->RootCertFile()), 0744 & ~022);
  EXPECT_EQ(ModeOf(home_->ServerCertFile()), 0744 & ~022);
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(home_->RootCertFile()), platform::jws::PemEncode("CERTIFICATE", "root-der"));
  EXPECT_EQ(read(home_->ServerCertFile()), "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(read(home_->ServerKeyFile()), platform::jws::PemEncode("RSA PRIVATE KEY", "key-der"));
  // No temporary file is left beside them.
  int files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(home_->ServerKeyFile()).parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

}  // namespace
}  // namespace zv::router::client::access::join
