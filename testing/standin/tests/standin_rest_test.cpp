// REST calls against an in-process stand-in.
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "accessclient/utils/joinkey/joinkey.h"
#include "accessclient/utils/jointoken/jointoken.h"
#include "api/access/serviceregistry/topology.h"
#include "platform/http/server/server.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "platform/testing/temp_dir.h"
#include "testing/standin/tests/fixture.h"

namespace zv::testing::standin {
namespace {

namespace jws = platform::jws;
using json = nlohmann::json;

ScriptedAnswer Status(int status, std::string body = "", int times = 1) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.times = times;
  return a;
}

class StandinRestTest : public StandinFixture {};

TEST_F(StandinRestTest, AdminPathsNeedAValidAdminToken) {
  const std::string admin = AdminToken();
  ASSERT_FALSE(admin.empty());
  auto foreign = standin_->IssueToken({{"sub", "zvmt@abc"}, {"jti", "not-an-admin-token"}});
  ASSERT_TRUE(foreign);
  struct Case {
    std::string method, path, body;
    int with_admin;
  };
  const Case cases[] = {
      {"GET", "/access/api/v1/topology", "", 200},
      {"GET", "/depotrix/api/access/api/v1/topology", "", 200},
      {"GET", "/access/api/v1/users", "", 200},
      {"GET", "/access/api/v1/users/nobody", "", 404},
      {"POST", "/access/api/v1/groups/names", R"({"group_names":["g"]})", 200},
      {"GET", "/access/api/v1/permissions?service_id=zvmt@abc", "", 200},
      {"POST", "/access/api/v1/permissions/principal", R"({"user_names":["u"]})", 200},
      {"POST", "/access/api/v1/registry/certificate/sign", "{}", 400},
      {"POST", "/access/api/v1/import/entities", "{}", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    for (const std::string& bearer : {std::string(), *foreign, std::string("x.y.z")}) {
      auto resp = c.method == "GET" ? Get(c.path, bearer) : Post(c.path, c.body, bearer);
      EXPECT_EQ(resp.status, 401);
      EXPECT_NE(resp.body.find("\"errors\""), std::string::npos) << resp.body;
    }
    auto resp = c.method == "GET" ? Get(c.path, admin) : Post(c.path, c.body, admin);
    EXPECT_EQ(resp.status, c.with_admin) << resp.body;
  }
}

TEST_F(StandinRestTest, OpenPathsAnswerWithoutToken) {
  EXPECT_EQ(Get("/access/api/v1/system/ping").status, 200);
  auto root = Get("/access/api/v1/cert/root");
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(jws::Base64StdDecode(root.body).value_or(""), standin_->Authority().RootDer());
  EXPECT_EQ(Get("/access/api/v1/cert/ca").body, zv::platform::jws::Base64StdEncode(standin_->Authority().RootDer()));
  EXPECT_EQ(json::parse(Get("/access/api/v1/config/shared").body)["token_minimum_revocable_expiry"], 3600);
  EXPECT_EQ(json::parse(Get("/access/api/v1/system/connection_info").body)["grpc_info"], standin_->GrpcTarget());
  auto service = json::parse(Get("/access/api/v1/system/service").body);
  EXPECT_EQ(service["type"], "zvau");
  EXPECT_EQ(service["id"], standin_->AccessServiceId());
  EXPECT_TRUE(standin_->AccessServiceId().starts_with("zvau@")) << standin_->AccessServiceId();
}

TEST_F(StandinRestTest, RevokedAdminTokensAreRefused) {
  const std::string admin = AdminToken();
  ASSERT_EQ(Get("/access/api/v1/topology", admin).status, 200);
  standin_->RevokeAdminTokens();
  EXPECT_EQ(Get("/access/api/v1/topology", admin).status, 401);
  EXPECT_EQ(Get("/access/api/v1/topology", AdminToken()).status, 200);
}

TEST_F(StandinRestTest, RequestsAreRecordedWithTheirBearerTokenId) {
  const std::string admin = AdminToken();
  auto parsed = jws::ParseAndVerify(admin, standin_->Authority().Key(), {jws::Algorithm::kRS256});
  ASSERT_TRUE(parsed);
  const std::string jti = parsed->claims["jti"];
  ASSERT_FALSE(standin_->Joins().empty());
  EXPECT_EQ(standin_->Joins().back().admin_token_id, jti);

  struct Case {
    std::string path, bearer, id;
    int status;
  };
  const Case cases[] = {
      {"/access/api/v1/topology", admin, jti, 200},
      {"/access/api/v1/system/ping", "", "", 200},
      {"/access/api/v1/topology", "x.y.z", "", 401},
  };
  const std::size_t before = standin_->Requests().size();
  for (const auto& c : cases) Get(c.path, c.bearer);
  // The status is filled in once the handler has returned.
  ASSERT_TRUE(Eventually([&] {
    auto r = standin_->Requests();
    return r.size() == before + std::size(cases) &&
           std::all_of(r.begin() + before, r.end(), [](const RequestRecord& x) { return x.status != 0; });
  }));
  auto requests = standin_->Requests();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path + " " + cases[i].id);
    const auto& r = requests[before + i];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, cases[i].path);
    EXPECT_EQ(r.bearer_id, cases[i].id);
    EXPECT_EQ(r.status, cases[i].status);
  }
}

TEST_F(StandinRestTest, JoinChecksKeyKeyIdAndExpiry) {
  const std::string other_key = "ffeeddccbbaa99887766554433221100";
  auto claims = accessclient::utils::jointoken::NewJoinClaims(
      "node-a", "zvmt@abc",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto signing = accessclient::utils::joinkey::GetSigningKey(kJoinKeyHex);
  ASSERT_TRUE(signing);
  auto wrong_kid = jws::Sign({{"alg", "HS256"}, {"kid", "abcdef"}, {"typ", "JWT"}}, claims.ToJson(),
                             *jws::Key::Hmac(*signing));
  auto wrong_key = accessclient::utils::jointoken::SignJoinToken(claims.ToJson(), other_key);
  ASSERT_TRUE(wrong_kid && wrong_key);
  struct Case {
    std::string name, token;
    int status;
  };
  const Case cases[] = {
      {"valid", JoinToken("zvmt@abc"), 200},
      {"expired", JoinToken("zvmt@abc", std::chrono::milliseconds(181'000)), 403},
      {"other key", *wrong_key, 403},
      {"other key id", *wrong_kid, 403},
      {"bad service id", JoinToken("zvmt"), 400},
      {"not a token", "garbage", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Post("/access/api/v1/registry/join", c.token, "", "text/plain");
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status == 200) {
      EXPECT_EQ(Get("/access/api/v1/topology", json::parse(resp.body)["token"]).status, 200);
    }
  }
  auto joins = standin_->Joins();
  ASSERT_EQ(joins.size(), std::size(cases));
  EXPECT_TRUE(joins[0].accepted);
  EXPECT_EQ(joins[0].claims["service_id"], "zvmt@abc");
  for (std::size_t i = 1; i < joins.size(); ++i) {
    EXPECT_FALSE(joins[i].accepted) << cases[i].name;
    EXPECT_FALSE(joins[i].reason.empty());
  }
}

// A router's join token as the router writes it.
std::string RouterJoinToken(const std::string& public_key_der, const std::string& check_url,
                            std::int64_t iat_offset = 0) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::ordered_json claims = {{"iat", now + iat_offset},   {"service_id", "zvgw@router1"},
                                   {"node_id", "node-a"},       {"node_ip", "127.0.0.1"},
                                   {"check_url", check_url},    {"public_key", jws::Base64StdEncode(public_key_der)}};
  auto kid = accessclient::utils::joinkey::GetKeyId(kJoinKeyHex);
  auto key = accessclient::utils::joinkey::GetSigningKey(kJoinKeyHex);
  auto token = jws::Sign({{"alg", "HS256"}, {"kid", *kid}, {"typ", "JWT"}}, claims, *jws::Key::Hmac(*key));
  return token.value_or("");
}

class RouterJoinTest : public StandinFixture {
 protected:
  void SetUp() override {
    StandinFixture::SetUp();
    auto key = jws::GenerateRsaKey(2048);
    ASSERT_TRUE(key);
    public_der_ = key->PublicKeyDer().value_or("");
  }
  platform::http::ClientResponse Join(const std::string& check_url = "", std::int64_t iat_offset = 0) {
    return Post("/access/api/v1/registry/join/router", RouterJoinToken(public_der_, check_url, iat_offset), "",
                "text/plain");
  }
  std::string public_der_;
};

TEST_F(RouterJoinTest, AnswersSignedTlsMaterial) {
  auto resp = Join();
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto signing = accessclient::utils::joinkey::GetSigningKey(kJoinKeyHex);
  auto answer = jws::ParseAndVerify(resp.body, *jws::Key::Hmac(*signing), {jws::Algorithm::kHS256});
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->header["kid"], accessclient::utils::joinkey::GetKeyId(kJoinKeyHex).value());
  const auto& c = answer->claims;
  EXPECT_EQ(Get("/access/api/v1/topology", c["token"].get<std::string>()).status, 200);
  EXPECT_EQ(c["tls_enabled"], false);
  EXPECT_EQ(c["tls_minimal_version"], "TLS-1.2");
  EXPECT_EQ(jws::Base64StdDecode(c["root_cert"].get<std::string>()).value_or(""), standin_->Authority().RootDer());

  // The server certificate holds the router's key, names its IP and is
  // signed by the root.
  const std::string cert_der = jws::Base64StdDecode(c["signed_cert"].get<std::string>()).value_or("");
  auto cert_key = jws::PublicKeyFromCertificateDer(cert_der);
  ASSERT_TRUE(cert_key);
  EXPECT_EQ(cert_key->PublicKeyDer().value_or(""), public_der_);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())), X509_free);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_verify(x.get(), standin_->Authority().Key().Pkey()), 1);
}

TEST_F(RouterJoinTest, RefusesStaleTokens) {
  EXPECT_EQ(Join("", -3600).status, 403);
  EXPECT_EQ(Join("", 3600).status, 403);
}

TEST_F(RouterJoinTest, ScriptedConflictsComeFirst) {
  standin_->Script("POST", "/api/v1/registry/join/router",
                   Status(409, ErrorBody("CONFLICT", "busy"), 2));
  EXPECT_EQ(Join().status, 409);
  auto second = Join();
  EXPECT_EQ(second.status, 409);
  EXPECT_NE(second.body.find("busy"), std::string::npos);
  EXPECT_EQ(Join().status, 200);
}

TEST_F(RouterJoinTest, CallsTheCheckUrlWhenAsked) {
  StartStandin([](Options& o) { o.call_check_url = true; });
  platform::http::Server check({}, [](platform::http::ResponseWriter& w, platform::http::Request& r) {
    w.WriteHeader(r.Path() == "/router/api/v1/system/ping" ? 200 : 503);
    (void)w.Write("OK");
  });
  ASSERT_TRUE(check.Start());
  const std::string base = "http://127.0.0.1:" + std::to_string(check.Port());
  EXPECT_EQ(Join(base + "/router/api/v1/system/ping").status, 200);
  EXPECT_EQ(Join(base + "/elsewhere").status, 400);
  EXPECT_EQ(Join("ftp://127.0.0.1/x").status, 400);
  (void)check.Stop(std::chrono::milliseconds(1000));
}

TEST_F(StandinRestTest, ScriptedAnswersRunOutInOrder) {
  standin_->Script("GET", "/api/v1/system/ping", Status(401, ErrorBody("UNAUTHORIZED", "x")));
  standin_->Script("*", "/api/v1/system/ping", Status(503, "", 2));
  EXPECT_EQ(Get("/access/api/v1/system/ping").status, 401);
  EXPECT_EQ(Get("/access/api/v1/system/ping").status, 503);
  EXPECT_EQ(Get("/depotrix/api/access/api/v1/system/ping").status, 503);
  EXPECT_EQ(Get("/access/api/v1/system/ping").status, 200);

  // A delay alone passes the request on afterwards.
  ScriptedAnswer slow;
  slow.delay = std::chrono::milliseconds(50);
  standin_->Script("GET", "/api/v1/system/ping", slow);
  EXPECT_EQ(Get("/access/api/v1/system/ping").body, "OK");
}

TEST_F(StandinRestTest, RepositoryServerNeedsBasicAuthorization) {
  auto basic = [](const std::string& user, const std::string& pass) {
    platform::http::Header h;
    h.Set("Authorization", "Basic " + jws::Base64StdEncode(user + ":" + pass));
    return h;
  };
  auto ctx = zv::Context::Background();
  auto id = http_->Get(ctx, "/depotrix/api/system/service_id", basic("admin", kAdminPassword));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->status, 200);
  EXPECT_EQ(id->body, standin_->RepositoryServiceId());
  for (const auto& h : {basic("admin", "wrong"), basic("admin", ""), platform::http::Header{}}) {
    auto refused = http_->Get(ctx, "/depotrix/api/system/service_id", h);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }

  auto token = http_->Post(ctx, "/depotrix/api/security/access/admin/token", "application/json",
                           R"({"service_id":"zvmt@abc"})", basic("admin", kAdminPassword));
  ASSERT_TRUE(token);
  ASSERT_EQ(token->status, 200) << token->body;
  EXPECT_EQ(Get("/access/api/v1/topology", json::parse(token->body)["tokenValue"]).status, 200);
}

TEST_F(StandinRestTest, ReplicatorCallsOverTheRepositoryFolder) {
  platform::testing::TempDir folder("zv-standin-repo");
  StartStandin([&](Options& o) { o.repository_folder = folder.Path(); });
  auto ctx = zv::Context::Background();
  auto admin = standin_->IssueAdminToken("zvrp@abc");
  ASSERT_TRUE(admin);
  const platform::http::Header bearer{{"Authorization", "Bearer " + *admin}};

  // Transfers are allowed for tokens signed here only.
  auto allowed = http_->Get(ctx, "/depotrix/api/replicator/authorized", bearer);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  auto refused = http_->Get(ctx, "/depotrix/api/replicator/authorized", {{"Authorization", "Bearer forged"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  // A deploy lands under the folder and is found by path and by SHA-256.
  platform::http::ClientRequest put;
  put.method = "PUT";
  put.url = "/depotrix/repo/a%20b.bin";
  put.headers = bearer;
  put.body = "abc";
  auto deployed = http_->Do(ctx, put);
  ASSERT_TRUE(deployed);
  EXPECT_EQ(deployed->status, 201);
  auto info = http_->Get(ctx, "/depotrix/api/storage/repo/a%20b.bin", bearer);
  ASSERT_TRUE(info);
  const auto answer = json::parse(info->body);
  EXPECT_EQ(answer["size"], "3");
  const std::string sha = answer["checksums"]["sha256"];
  auto file = http_->Get(ctx, "/depotrix/api/binary/services/file/" + sha, bearer);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "abc");
  auto parts = http_->Post(ctx, "/depotrix/api/binary/services/parts/" + sha, "application/json",
                           R"({"parts":[{"start":2,"end":9},{"start":0,"end":1}]})", bearer);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->body, "ca");

  // Paths that would leave the folder, and callers without credentials, are refused.
  for (const char* target : {"/depotrix/repo/..%2F..%2Fescape", "/depotrix/repo/%2E%2E/x"}) {
    put.url = target;
    auto bad = http_->Do(ctx, put);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400) << target;
  }
  put.url = "/depotrix/repo/x.bin";
  put.headers = {};
  auto anonymous = http_->Do(ctx, put);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

TEST_F(StandinRestTest, LoginAnswersTheUserOrAnError) {
  accessclient::models::UserResponse user;
  user.UserName = "alice";
  user.Email = "alice@example.com";
  standin_->PutUser(user, "alice-pw");
  platform::http::Header h;
  h.Set("Authorization", "Basic " + jws::Base64StdEncode(std::string("admin:") + kAdminPassword));
  auto login = [&](const std::string& body) {
    auto r = http_->Post(zv::Context::Background(), "/depotrix/api/security/auth/login", "application/json", body, h);
    EXPECT_TRUE(r);
    return json::parse(r ? r->body : "{}");
  };
  EXPECT_EQ(login(R"({"username":"alice","password":"alice-pw"})")["email"], "alice@example.com");
  EXPECT_EQ(login(R"({"username":"alice","password":"nope"})")["error"], "Bad credentials");
  EXPECT_EQ(login(R"({"username":"bob","password":""})")["error"], "Bad credentials");
}

TEST_F(StandinRestTest, SignsCertificatesForIpOrDnsOnly) {
  const std::string admin = AdminToken();
  auto key = jws::GenerateRsaKey(2048);
  ASSERT_TRUE(key);
  const std::string pub = jws::Base64StdEncode(key->PublicKeyDer().value());
  struct Case {
    std::string subject;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"10.1.2.3", 200},
                                          {"::1", 200},
                                          {"peer.example.com", 200},
                                          {"peer.example.com,IP:1.2.3.4", 400},
                                          {"", 400}}) {
    SCOPED_TRACE(c.subject);
    json req = {{"public_key", pub}, {"subject_ip_or_dns", c.subject}};
    auto resp = Post("/access/api/v1/registry/certificate/sign", req.dump(), admin);
    EXPECT_EQ(resp.status, c.status) << resp.body;
  }
}

TEST_F(StandinRestTest, PermissionsByPrincipal) {
  const std::string admin = AdminToken();
  auto create = Post("/access/api/v1/permissions",
                     R"({"name":"p1","resource_type":"repo","custom_data":"","actions":{"users":{"alice":["read"]}}})",
                     admin);
  ASSERT_EQ(create.status, 201) << create.body;
  EXPECT_EQ(Post("/access/api/v1/permissions", R"({"name":"p1","custom_data":""})", admin).status, 409);
  auto hit = json::parse(Post("/access/api/v1/permissions/principal", R"({"user_names":["alice"]})", admin).body);
  ASSERT_EQ(hit["permissions"].size(), 1u) << hit;
  EXPECT_EQ(hit["permissions"][0]["name"], "p1");
  auto miss = json::parse(Post("/access/api/v1/permissions/principal", R"({"group_names":["g"]})", admin).body);
  EXPECT_TRUE(miss["permissions"].empty()) << miss;
}

}  // namespace
}  // namespace zv::testing::standin

namespace zv::testing::standin {
namespace {

TEST_F(StandinFixture, CallHomeBodiesAreRecorded) {
  EXPECT_EQ(Post("/depotrix/api/system/usage", R"({"productId":"p2p"})").status, 401);
  const std::string admin = AdminToken();
  EXPECT_EQ(Post("/depotrix/api/system/usage", R"({"productId":"p2p"})", admin).status, 200);
  EXPECT_EQ(standin_->UsageReports(), std::vector<std::string>{R"({"productId":"p2p"})"});
}

}  // namespace
}  // namespace zv::testing::standin
