// Token verification and the access control list of the facade's services
// against the in-process stand-in of the access service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "accessclient/service/access_client.h"
#include "accessclient/service/tests/standin_client_fixture.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "testing/standin/standin.h"

namespace zv::accessclient::service {
namespace {

namespace standin = zv::testing::standin;
namespace jws = zv::platform::jws;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class StandinClientTest : public StandinClientFixture {
 protected:
  StandinClientTest() : StandinClientFixture("zvmt@abc") {}

  const models::ServiceId me_{"zvmt", "abc"};
};

using TokenVerifyTest = StandinClientTest;

std::string Unsigned(const ordered_json& header, const ordered_json& claims, const std::string& sig = "") {
  return jws::Base64UrlEncode(header.dump()) + "." + jws::Base64UrlEncode(claims.dump()) + "." + sig;
}

enum class Want { kValid, kInvalidToken, kExpired, kServerSignature, kServerAudience, kRevoked };

TEST_F(TokenVerifyTest, VerificationTable) {
  auto tokens = client_->GetTokenService();
  const std::int64_t now = Now();
  int seq = 0;
  auto claims = [&](std::function<void(ordered_json&)> change) {
    ordered_json c = {{"sub", "zvac@1/users/alice"}, {"scp", "applied-permissions/user"}, {"aud", "zvmt@abc"},
                      {"iat", now},  {"exp", now + 600},  {"jti", "id-" + std::to_string(++seq)}};
    if (change) change(c);
    return c;
  };
  auto issue = [&](std::function<void(ordered_json&)> change) {
    auto t = standin_->IssueToken(claims(std::move(change)));
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  };
  auto other_key = jws::GenerateRsaKey(2048);
  ASSERT_TRUE(other_key);
  auto pub_der = standin_->Authority().Key().PublicKeyDer();
  ASSERT_TRUE(pub_der);
  auto hmac = jws::Key::Hmac(*pub_der);
  ASSERT_TRUE(hmac);

  auto revoked = issue([](ordered_json& c) { c.erase("exp"); });
  ASSERT_TRUE(tokens->RevokeToken(zv::Context::Background(), revoked));

  struct Case {
    const char* what;
    std::string token;
    Want want;
  };
  const Case cases[] = {
      {"valid", issue(nullptr), Want::kValid},
      {"exp is now", issue([&](ordered_json& c) { c["exp"] = now; }), Want::kExpired},
      {"exp passed", issue([&](ordered_json& c) { c["exp"] = now - 10; }), Want::kExpired},
      {"exp as text is absent", issue([&](ordered_json& c) { c["exp"] = "1"; }), Want::kValid},
      {"exp of 2^63 is far ahead", issue([](ordered_json& c) { c["exp"] = 9223372036854775808ull; }), Want::kValid},
      {"iat of -2^63 does not wrap the lifetime",
       issue([](ordered_json& c) { c["iat"] = -9.3e18, c["exp"] = 9223372036854775808ull; }), Want::kValid},
      {"foreign audience", issue([](ordered_json& c) { c["aud"] = "zvev@other"; }), Want::kServerAudience},
      {"two @ never match", issue([](ordered_json& c) { c["aud"] = "zvmt@abc@x"; }), Want::kServerAudience},
      {"type wildcard", issue([](ordered_json& c) { c["aud"] = "zvmt@*"; }), Want::kValid},
      {"instance wildcard", issue([](ordered_json& c) { c["aud"] = ordered_json::array({"x@y", " *@abc "}); }),
       Want::kValid},
      {"star", issue([](ordered_json& c) { c["aud"] = "*"; }), Want::kValid},
      {"revoked", revoked, Want::kRevoked},
      {"no exp, no jti", issue([](ordered_json& c) { c.erase("exp"), c.erase("jti"); }), Want::kRevoked},
      {"alg none", Unsigned({{"alg", "none"}, {"typ", "JWT"}}, claims(nullptr)), Want::kInvalidToken},
      {"HS256 with the public key", *jws::Sign(jws::Algorithm::kHS256, claims(nullptr), *hmac), Want::kInvalidToken},
      {"bad signature", *jws::Sign(jws::Algorithm::kRS256, claims(nullptr), *other_key), Want::kServerSignature},
      {"expired beats bad signature",
       *jws::Sign(jws::Algorithm::kRS256, claims([&](ordered_json& c) { c["exp"] = now; }), *other_key),
       Want::kExpired},
      {"not a token", "a.b", Want::kInvalidToken},
      {"scope not text", issue([](ordered_json& c) { c["scp"] = 5; }), Want::kInvalidToken},
  };
  for (const auto& c : cases) {
    auto r = tokens->VerifyToken(zv::Context::Background(), c.token, me_);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
    if (c.want == Want::kValid) {
      EXPECT_TRUE(r->IsValid()) << c.what << ": " << r->VerificationError->Text();
      EXPECT_TRUE(r->Token.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(r->IsInvalid()) << c.what;
    EXPECT_FALSE(r->Token.has_value()) << c.what;
    const auto* local = r->VerificationError->As<VerificationError>();
    const auto* server = r->VerificationError->As<AccessServerTokenVerificationError>();
    switch (c.want) {
      case Want::kInvalidToken:
        ASSERT_TRUE(local) << c.what;
        EXPECT_EQ(local->ErrType, VerificationErrorTypes::InvalidToken) << c.what;
        break;
      case Want::kExpired:
        ASSERT_TRUE(local) << c.what;
        EXPECT_EQ(local->ErrType, VerificationErrorTypes::Expired) << c.what;
        break;
      case Want::kRevoked:
        ASSERT_TRUE(local) << c.what;
        EXPECT_EQ(local->ErrType, VerificationErrorTypes::Revoked) << c.what;
        EXPECT_EQ(local->Message, "token revoked") << c.what;
        break;
      case Want::kServerSignature:
        ASSERT_TRUE(server) << c.what;
        EXPECT_EQ(server->AccessClientError, VerificationErrorTypes::InvalidSignature) << c.what;
        break;
      case Want::kServerAudience:
        ASSERT_TRUE(server) << c.what;
        EXPECT_EQ(server->AccessClientError, VerificationErrorTypes::InvalidAudience) << c.what;
        break;
      case Want::kValid:
        break;
    }
  }
}

TEST_F(TokenVerifyTest, RevocationCheckFailsClosedAndOnlyForRevocableTokens) {
  auto tokens = client_->GetTokenService();
  const std::int64_t now = Now();
  standin_->ScriptGrpc("/com.zorvik.access.v1.token.TokenResource/Exists",
                       {grpc::StatusCode::UNAVAILABLE, "down", 0ms, 0});
  ordered_json c = {{"aud", "*"}, {"iat", now}, {"exp", now + 600}, {"jti", "short-lived"}};
  auto short_lived = standin_->IssueToken(c);
  c["ext"] = R"({"revocable":true})";
  c["jti"] = "flagged";
  auto flagged = standin_->IssueToken(c);
  c["ext"] = "{not json";
  c["jti"] = "bad-ext";
  auto bad_ext = standin_->IssueToken(c);
  ASSERT_TRUE(short_lived && flagged && bad_ext);

  auto r = tokens->VerifyToken(zv::Context::Background(), *short_lived, me_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsValid());  // no lookup needed
  r = tokens->VerifyToken(zv::Context::Background(), *bad_ext, me_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsValid());
  r = tokens->VerifyToken(zv::Context::Background(), *flagged, me_);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->IsInvalid());
  EXPECT_EQ(r->VerificationError->As<VerificationError>()->ErrType, VerificationErrorTypes::Revoked);
}

TEST_F(TokenVerifyTest, AdminTokensByScopeAndByDirectory) {
  models::UserResponse root;
  root.UserName = "root";
  root.CustomData["depotrix_admin"] = "true";
  standin_->PutUser(root, "x");
  models::UserResponse plain;
  plain.UserName = "plain";
  standin_->PutUser(plain, "x");

  auto tokens = client_->GetTokenService();
  const std::int64_t now = Now();
  struct Case {
    std::string scope, sub;
    bool admin;
  };
  const Case cases[] = {
      {"applied-permissions/admin", "zvac@1/users/anyone", true},
      {"applied-permissions/user", "zvac@1/users/root", true},
      {"applied-permissions/user", "zvac@1/users/plain", false},
      {"applied-permissions/groups:readers", "zvac@1/users/root", false},
  };
  for (const auto& c : cases) {
    auto t = standin_->IssueToken({{"aud", "*"}, {"iat", now}, {"exp", now + 60}, {"scp", c.scope}, {"sub", c.sub}});
    ASSERT_TRUE(t);
    auto r = tokens->VerifyToken(zv::Context::Background(), *t, me_);
    ASSERT_TRUE(r && r->IsValid()) << c.scope;
    auto admin = tokens->IsAdminToken(zv::Context::Background(), *r);
    ASSERT_TRUE(admin) << c.scope << " " << admin.error().Text();
    EXPECT_EQ(*admin, c.admin) << c.scope << " " << c.sub;
  }
  models::VerifyResult invalid{std::nullopt, zv::Error("x")};
  auto refused = tokens->IsAdminToken(zv::Context::Background(), invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "token is invalid");
}

TEST_F(TokenVerifyTest, ResetCertificateRefetchesTheRootKey) {
  client_->ResetCertificate();  // makes the services when they do not exist yet
  auto tokens = client_->GetTokenService();
  auto t = standin_->IssueToken({{"aud", "*"}, {"iat", Now()}, {"exp", Now() + 60}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(tokens->VerifyToken(zv::Context::Background(), *t, me_)->IsValid());
  standin_->Script("GET", "/api/v1/cert/root", {500, "{}", "application/json", 0ms, 0});
  ASSERT_TRUE(tokens->VerifyToken(zv::Context::Background(), *t, me_));  // cached key
  client_->ResetCertificate();
  auto r = tokens->VerifyToken(zv::Context::Background(), *t, me_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("could not fetch the root public key"), std::string::npos);
}

}  // namespace
}  // namespace zv::accessclient::service
