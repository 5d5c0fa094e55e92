// The metadata access client joined through the in-process stand-in (which
// plays the router and the access service on one port): the registration the
// router records, the logger bridge, a failed join, and the token
// middlewares' refusals for tokens the access service signed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accessclient/clientbase/clientbase.h"
#include "accessclient/service/process_services.h"
#include "commons/log/testing/recording_logger.h"
#include "metadata/services/accessclient/client.h"
#include "metadata/services/auth/authorization.h"
#include "platform/http/server/router.h"
#include "platform/http/testing/recorder.h"
#include "platform/jws/base64.h"
#include "platform/jws/jws.h"
#include "testing/standin/standin.h"

namespace zv::metadata::services::accessclient {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace standin = ::zv::testing::standin;
namespace jws = ::zv::platform::jws;
namespace http = ::zv::platform::http;

constexpr char kJoinKey[] = "00112233445566778899aabbccddeeff";

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Options o;
    o.join_key_hex = kJoinKey;
    auto s = standin::Standin::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    standin_ = std::move(*s);
    provider_ = NewDefaultAccessClientProvider();
    client_ = NewAccessClientWithRouter(zv::Context::Background(), log_, *provider_, "node-1", "zvmt@abc", 8086,
                                        standin_->Port(), kJoinKey, 30s);
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    ::zv::accessclient::service::internal::ForgetProcessServices();
    if (standin_) standin_->Stop();
  }

  std::unique_ptr<standin::Standin> standin_;
  std::shared_ptr<commons::log::testing::RecordingLogger> log_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  std::shared_ptr<ClientProvider> provider_;
  std::shared_ptr<Client> client_;
};

TEST_F(StandinTest, JoinRegistersTheMetadataRoute) {
  ASSERT_NE(client_, nullptr);
  EXPECT_FALSE(client_->AdminToken().empty());
  const auto regs = standin_->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  const auto& r = regs[0];
  EXPECT_EQ(r.service_id(), "zvmt@abc");
  EXPECT_EQ(r.node_id(), "node-1");
  ASSERT_EQ(r.endpoints_size(), 1);
  EXPECT_EQ(r.endpoints(0).port(), 8086);
  EXPECT_EQ(r.endpoints(0).protocol(), registry::HTTP1);
  ASSERT_EQ(r.endpoints(0).paths_size(), 1);
  EXPECT_EQ(r.endpoints(0).paths(0).match(), "/metadata/(.*)");
  EXPECT_EQ(r.endpoints(0).paths(0).replace(), "/$1");
  EXPECT_EQ(r.health_check_endpoint().port(), 8086);
  EXPECT_EQ(r.health_check_endpoint().path(), "/api/v1/system/ping");

  // The library's own lines land in the metadata log at their level.
  ::zv::accessclient::clientbase::Logger()->Warnf(zv::Context::Background(), "cache refresh late by %d s", 3);
  EXPECT_TRUE(log_->Has("warn cache refresh late by 3 s"));
}

TEST_F(StandinTest, FailedJoinEndsStartUp) {
  ::zv::accessclient::service::internal::ForgetProcessServices();
  auto log = std::make_shared<commons::log::testing::RecordingLogger>();
  EXPECT_THROW(NewAccessClientWithRouter(zv::Context::Background(), log, *provider_, "node-1", "zvmt@abc", 8086,
                                         standin_->Port(), "ffeeddccbbaa99887766554433221100", 2s),
               commons::log::Panic);
  EXPECT_TRUE(log->Has("panic Failed initializing Access client: ")) << log->All();
}

TEST_F(StandinTest, TokenRefusals) {
  ASSERT_NE(client_, nullptr);
  auto auth = std::make_shared<auth::AuthorizationService>(client_, util::serviceid::ServiceId(1, "abc"), 60s,
                                                          commons::log::NilLogger());
  http::Router router;
  router.Group("/required", auth->AuthRequired()).Handle("GET", "/x", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(204);
  });
  router.Group("/optional", auth->AuthOptional()).Handle("GET", "/x", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(204);
  });
  auto call = [&](const std::string& path, std::optional<std::string> header) {
    http::Header h;
    if (header) h.Add("Authorization", *header);
    auto r = http::testing::MakeRequest("GET", path, h);
    http::testing::ResponseRecorder w;
    router.Serve(w, r);
    std::string reason = w.Body().empty() ? "" : nlohmann::json::parse(w.Body()).value("reason", "");
    return std::pair<int, std::string>{w.StatusCode(), reason};
  };

  const std::int64_t now = Now();
  int seq = 0;
  auto claims = [&](std::function<void(ordered_json&)> change) {
    ordered_json c = {{"sub", "zvau@01/users/alice"}, {"scp", "applied-permissions/user"}, {"aud", "zvmt@abc"},
                      {"iat", now}, {"exp", now + 600}, {"jti", "id-" + std::to_string(++seq)}};
    if (change) change(c);
    return c;
  };
  auto issue = [&](std::function<void(ordered_json&)> change) {
    auto t = standin_->IssueToken(claims(std::move(change)));
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  };
  auto pub_der = standin_->Authority().Key().PublicKeyDer();
  ASSERT_TRUE(pub_der);
  auto hmac = jws::Key::Hmac(*pub_der);
  ASSERT_TRUE(hmac);
  const std::string revoked = issue([](ordered_json& c) { c.erase("exp"); });
  standin_->RevokeToken("id-" + std::to_string(seq));
  const std::string none = jws::Base64UrlEncode(ordered_json{{"alg", "none"}, {"typ", "JWT"}}.dump()) + "." +
                           jws::Base64UrlEncode(claims(nullptr).dump()) + ".";

  struct Case {
    std::string what, path;
    std::optional<std::string> header;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {"valid", "/required/x", "Bearer " + issue(nullptr), 204, ""},
      {"missing", "/required/x", std::nullopt, 401, "Bearer authentication is required"},
      {"missing, optional", "/optional/x", std::nullopt, 204, ""},
      {"empty", "/required/x", "", 401, "Bearer authentication is required"},
      {"empty, optional", "/optional/x", "", 204, ""},
      {"lower case", "/required/x", "bearer " + issue(nullptr), 401, "Bearer authentication is required"},
      {"lower case, optional", "/optional/x", "bearer " + issue(nullptr), 401, "Bearer authentication is required"},
      {"basic", "/required/x", "Basic YWxpY2U6c2VjcmV0", 401, "Bearer authentication is required"},
      {"basic, optional", "/optional/x", "Basic YWxpY2U6c2VjcmV0", 401, "Basic authentication is not allowed"},
      {"expired", "/required/x", "Bearer " + issue([&](ordered_json& c) { c["exp"] = now - 10; }), 401, "bad token"},
      {"wrong audience", "/required/x", "Bearer " + issue([](ordered_json& c) { c["aud"] = "zvev@other"; }), 401,
       "bad token"},
      {"revoked", "/optional/x", "Bearer " + revoked, 401, "bad token"},
      {"HS256 with the public key", "/required/x",
       "Bearer " + *jws::Sign(jws::Algorithm::kHS256, claims(nullptr), *hmac), 401, "bad token"},
      {"alg none", "/required/x", "Bearer " + none, 401, "bad token"},
      {"zvdp", "/required/x", "Bearer " + issue([](ordered_json& c) { c["sub"] = "zvdp@x"; }), 204, ""},
      {"zv-depotrix", "/required/x", "Bearer " + issue([](ordered_json& c) { c["sub"] = "zv-depotrix@x"; }), 204, ""},
      {"zvqn", "/required/x", "Bearer " + issue([](ordered_json& c) { c["sub"] = "zvqn@x"; }), 204, ""},
      {"zvmt", "/required/x", "Bearer " + issue([](ordered_json& c) { c["sub"] = "zvmt@x"; }), 401,
       "unauthorized service type: 1"},
      {"zvui", "/required/x", "Bearer " + issue([](ordered_json& c) { c["sub"] = "zvui@x"; }), 401,
       "unauthorized service type: 4"},
      {"zvdp@", "/required/x", "Bearer " + issue([](ordered_json& c) { c["sub"] = "zvdp@"; }), 401,
       "failed parsing subject: 'zvdp@' (not service id and not username)"},
      {"bad scope", "/required/x",
       "Bearer " + issue([](ordered_json& c) { c["scp"] = "applied-permissions/groups:*,ops"; }), 401,
       "invalid permission groups: '*,ops'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [status, reason] = call(c.path, c.header);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reason, c.reason);
  }
}

}  // namespace
}  // namespace zv::metadata::services::accessclient
