#include "accessclient/service/services.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "accessclient/service/access_client.h"
#include "accessclient/service/testing/fake_server.h"

namespace zv::accessclient::service {
namespace {

using accessclient::testing::Answer;
using accessclient::testing::FakeServer;
using accessclient::testing::SeenRequest;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::ForgetProcessServices();
    client = NewAccessClientImpl(
        utils::credentials::NewCredentialsService(server.Url() + "/depotrix", server.Url() + "/access", "adm"),
        std::nullopt);
  }
  void TearDown() override { internal::ForgetProcessServices(); }
  void Answering(std::function<Answer(const SeenRequest&)> fn) { server.SetHandler(std::move(fn)); }

  FakeServer server;
  std::shared_ptr<AccessClient> client;
  zv::Context ctx = zv::Context::Background();
};

TEST_F(ServicesTest, PingStatuses) {
  struct Case {
    int status;
    std::string error;
  };
  const Case cases[] = {
      {200, ""},
      {204, "bad response status: 204 No Content"},
      {503, "Failed to access :" + server.Url() + "/access/api/v1/system/ping return status code : 503"},
  };
  for (const auto& c : cases) {
    Answering([&](const SeenRequest&) { return Answer{c.status, ""}; });
    auto st = client->GetSystemService()->Ping(ctx);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.status;
  }
  auto seen = server.RequestsTo("/access/api/v1/system/ping").back();
  EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer adm");
  EXPECT_EQ(seen.headers.Get("User-Agent"), std::string(common::kUserAgent));
}

TEST_F(ServicesTest, ConnectionInfoAndTopologyDecoding) {
  Answering([](const SeenRequest& r) {
    if (r.path.ends_with("connection_info")) return Answer{200, "not json", "text/plain"};
    return Answer{200, R"({"services":[{"serviceId":"zvmt@a","node_id":"n1","state":"HEALTHY","extra":1}],"x":2})"};
  });
  auto info = client->GetSystemService()->ConnectionInfo(ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->GrpcInfo, "");
  auto topo = client->GetTopologyService()->GetTopology(ctx);
  ASSERT_TRUE(topo) << topo.error().Text();
  ASSERT_EQ(topo->Services.size(), 1u);
  EXPECT_EQ(topo->Services[0].service_id(), "zvmt@a");
  EXPECT_EQ(topo->Services[0].node_id(), "n1");
  EXPECT_NE(client->GetTopologyService(), client->GetTopologyService());
  EXPECT_EQ(client->GetRouterService(), nullptr);
}

TEST_F(ServicesTest, SharedConfigIsCachedForItsTimeout) {
  Answering([](const SeenRequest&) { return Answer{200, R"({"token_minimum_revocable_expiry":60})"}; });
  auto now = std::chrono::steady_clock::now();
  ConfigServiceImpl config(client->CredentialsSourceFunc(), std::nullopt, std::chrono::seconds(300), [&] { return now; });
  EXPECT_EQ(config.GetSharedConfig(ctx)->TokenRevocableExpiryThresholdSeconds, 60);
  now += std::chrono::seconds(299);
  ASSERT_TRUE(config.GetSharedConfig(ctx));
  EXPECT_EQ(server.RequestsTo("/access/api/v1/config/shared").size(), 1u);
  now += std::chrono::seconds(2);
  ASSERT_TRUE(config.GetSharedConfig(ctx));
  EXPECT_EQ(server.RequestsTo("/access/api/v1/config/shared").size(), 2u);
}

TEST_F(ServicesTest, UserAuthenticationAnswers) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"username":"bob"})", ""},
      {R"({"error":"bad credentials","username":"bob"})", "bad credentials"},
      {R"({"email":"x@y"})", "Unexpected model"},
  };
  for (const auto& c : cases) {
    Answering([&](const SeenRequest&) { return Answer{200, c.body}; });
    auto res = client->GetAuthService()->AccessAuthenticate(ctx, "bob", "pw", "zvmt@a");
    EXPECT_EQ(res ? "" : res.error().Text(), c.error) << c.body;
  }
  auto seen = server.RequestsTo("/depotrix/api/system/gateway/openid/auth/zvmt@a");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].body, R"({"username":"bob","password":"pw"})");
}

TEST_F(ServicesTest, AdminTokenNeverLeavesThePlatform) {
  FakeServer idp;
  idp.SetHandler([](const SeenRequest&) { return Answer{200, R"({"access_token":"a"})"}; });
  auto res = client->GetSsoService()->ExchangeToken(ctx, "c0de", "http://svc", idp.Url() + "/oauth/token");
  ASSERT_TRUE(res) << res.error().Text();
  auto seen = idp.RequestsTo("/oauth/token").at(0);
  EXPECT_FALSE(seen.headers.Has("Authorization"));
  EXPECT_EQ(seen.body, "code=c0de&grant_type=authorization_code&redirect_url=aHR0cDovL3N2Yw%3D%3D");

  ASSERT_TRUE(client->GetSsoService()->ExchangeToken(ctx, "c", "http://svc", server.Url() + "/access/api/v1/oauth/token"));
  EXPECT_EQ(server.RequestsTo("/access/api/v1/oauth/token").at(0).headers.Get("Authorization"), "Bearer adm");
}

TEST_F(ServicesTest, ServicesReadTheCurrentCredentials) {
  auto users = client->GetUserService();
  ASSERT_TRUE(users->GetUser(ctx, "a b/c"));
  client->GetJoinExecutor()->UpdateCredentials(
      utils::credentials::NewCredentialsService(server.Url() + "/depotrix", server.Url() + "/access", "rejoined"));
  ASSERT_TRUE(users->GetAllUsers(ctx));
  auto one = server.RequestsTo("/access/api/v1/users/a%20b%2Fc");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].query, "expand=groups");
  EXPECT_EQ(one[0].headers.Get("Authorization"), "Bearer adm");
  EXPECT_EQ(server.RequestsTo("/access/api/v1/users").at(0).headers.Get("Authorization"), "Bearer rejoined");
}

TEST_F(ServicesTest, CertificateSigningNeedsAnAdminToken) {
  auto no_token = NewAccessClientImpl(utils::credentials::NewCredentialsService(server.Url(), server.Url() + "/access", ""),
                                      std::nullopt);
  auto res = no_token->GetCertificateService()->CreateSignedCertificate(ctx, {});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "access client missing admin token");
  EXPECT_TRUE(server.Requests().empty());

  auto keys = CertificateService::GenerateTlsKeyPair();
  ASSERT_TRUE(keys);
  const auto* p = reinterpret_cast<const unsigned char*>(keys->first.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(keys->first.size()));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  EVP_PKEY_free(pub);
}

TEST_F(ServicesTest, ServiceIdForms) {
  struct Case {
    std::string body;
    std::string id;
    bool ok;
  };
  const Case cases[] = {{"zvdp@abc", "zvdp@abc", true}, {R"("x")", "x", true}, {"", "", false}, {R"({"a":1})", "", false}};
  for (const auto& c : cases) {
    Answering([&](const SeenRequest&) { return Answer{200, c.body, "text/plain"}; });
    auto id = client->GetServiceId(ctx, "admin", "pw");
    ASSERT_EQ(id.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*id, c.id);
    }
  }
  EXPECT_EQ(server.RequestsTo("/depotrix/api/system/service_id").at(0).headers.Get("Authorization"),
            "Basic YWRtaW46cHc=");
}

TEST_F(ServicesTest, CloseTwice) {
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->Close());
  EXPECT_TRUE(client->LifecycleContext().Done());
}

}  // namespace
}  // namespace zv::accessclient::service
