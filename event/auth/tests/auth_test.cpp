#include "event/auth/auth.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "commons/log/logger.h"
#include "platform/grpcutil/metadata.h"
#include "platform/http/server/router.h"
#include "platform/http/testing/recorder.h"

namespace zv::event::auth {
namespace {

using namespace std::chrono_literals;
namespace models = accessclient::models;
namespace http = platform::http;

const auto kEpoch = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);

// The access service as the authentication sees it: tokens by text.
class FakeFacade final : public AccessAuthFacade {
 public:
  struct Token {
    models::AccessClaims claims;
    bool valid = true;
  };
  Result<bool> IsAdmin(const zv::Context&, const std::string& user, bool apply,
                       const std::vector<std::string>& groups) override {
    std::lock_guard<std::mutex> g(mu);
    ++admin_calls;
    if (admins.count(user) && apply) return true;
    for (const auto& gr : groups) {
      if (admins.count(gr)) return true;
    }
    return false;
  }
  Result<models::VerifyResult> VerifyToken(const zv::Context&, std::string_view token) override {
    std::lock_guard<std::mutex> g(mu);
    ++verify_calls;
    if (down) return Fail(Error("failed verifying token, could not fetch shared config from access"));
    auto it = tokens.find(std::string(token));
    models::VerifyResult r;
    if (it == tokens.end() || !it->second.valid) {
      r.VerificationError = Error("invalid token");
      return r;
    }
    models::JwtAccessToken t;
    t.ClaimsSet = it->second.claims;
    r.Token = t;
    return r;
  }

  std::mutex mu;
  std::map<std::string, Token> tokens;
  std::set<std::string> admins;
  bool down = false;
  int verify_calls = 0;
  int admin_calls = 0;
};

class AuthTest : public testing::Test {
 protected:
  void SetUp() override {
    facade_->tokens["user"] = {{{"sub", "jfrt@01/users/alice"}, {"scp", "applied-permissions/user"}}};
    facade_->tokens["admin-scope"] = {{{"sub", "jfrt@01/users/root"}, {"scp", "applied-permissions/admin"}}};
    facade_->tokens["group"] = {{{"sub", "jfrt@01/users/bob"}, {"scp", "applied-permissions/groups:ops,dev"}}};
    facade_->tokens["service"] = {{{"sub", "zvdp@inst-1"}, {"scp", "api:*"}}};
    facade_->tokens["bad-scope"] = {{{"sub", "x"}, {"scp", "applied-permissions/groups:\"ops"}}};
    facade_->tokens["revoked"] = {{{"sub", "x"}}, false};
    facade_->admins = {"ops"};
  }
  std::shared_ptr<AuthenticationService> Service(std::chrono::nanoseconds timeout = 60s) {
    Options o;
    o.now = [this] { return kEpoch + offset_; };
    o.cache_clock = [this] { return std::chrono::steady_clock::time_point{} + offset_; };
    return std::make_shared<AuthenticationService>(facade_, timeout, commons::log::NilLogger(), o);
  }
  int Verifications() {
    std::lock_guard<std::mutex> g(facade_->mu);
    return facade_->verify_calls;
  }

  std::shared_ptr<FakeFacade> facade_ = std::make_shared<FakeFacade>();
  std::chrono::nanoseconds offset_{0};
};

TEST_F(AuthTest, HeaderFormsAndIdentities) {
  struct Case {
    std::string header;
    bool ok;
    std::string subject;
    bool admin;
    bool service;
    Refusal reason;
  };
  const Case cases[] = {
      {"Bearer user", true, "alice", false, false, {}},
      {"bearer user", true, "alice", false, false, {}},
      {"BEARER   user  ", true, "alice", false, false, {}},
      {"Bearer admin-scope", true, "root", true, false, {}},
      {"Bearer group", true, "bob", true, false, {}},
      {"Bearer service", true, "zvdp@inst-1", false, true, {}},
      {"Bearer    ", false, "", false, false, Refusal::kBadToken},
      {"", false, "", false, false, Refusal::kBearerRequired},
      {"Basic dXNlcjpwdw==", false, "", false, false, Refusal::kBearerRequired},
      {"Token user", false, "", false, false, Refusal::kBearerRequired},
      {"Bearer revoked", false, "", false, false, Refusal::kBadToken},
      {"Bearer bad-scope", false, "", false, false, Refusal::kBadToken},
  };
  auto svc = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto id = svc->Authenticate(zv::Context::Background(), c.header);
    ASSERT_EQ(static_cast<bool>(id), c.ok) << (id ? "" : id.error().Text());
    if (c.ok) {
      EXPECT_EQ(id->subject, c.subject);
      EXPECT_EQ(id->is_admin, c.admin);
      EXPECT_EQ(id->is_service, c.service);
    } else {
      ASSERT_NE(id.error().As<RefusalDetail>(), nullptr);
      EXPECT_EQ(id.error().As<RefusalDetail>()->reason, c.reason);
    }
  }
}

TEST_F(AuthTest, AdministratorByScopeNeedsNoLookupByAclOnlyWhenItSaysSo) {
  auto svc = Service();
  ASSERT_TRUE(svc->Authenticate(zv::Context::Background(), "Bearer admin-scope"));
  EXPECT_EQ(facade_->admin_calls, 0);
  auto user = svc->Authenticate(zv::Context::Background(), "Bearer user");
  EXPECT_FALSE(user->is_admin);
  facade_->admins.insert("alice");
  user = svc->Authenticate(zv::Context::Background(), "Bearer user");
  EXPECT_TRUE(user->is_admin) << "the list decides at every request";
}

TEST_F(AuthTest, CacheLifetimesFollowTheTokensExpiry) {
  struct Case {
    std::string name;
    models::AccessClaims claims;
    std::chrono::seconds still_cached;  // no new verification up to here
    std::chrono::seconds verified_again;
  };
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(kEpoch.time_since_epoch()).count();
  const Case cases[] = {
      {"ten seconds left", {{"sub", "zvdp@a"}, {"exp", now + 10}}, 9s, 10s},
      {"no expiry", {{"sub", "zvdp@a"}}, 59s, 60s},
      {"far expiry, the timeout", {{"sub", "zvdp@a"}, {"exp", now + 3600}}, 59s, 60s},
      {"under a second left: not cached", {{"sub", "zvdp@a"}, {"exp", now}}, 0s, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    facade_->tokens["t"] = {c.claims};
    offset_ = 0s;
    auto svc = Service(60s);
    const int before = Verifications();
    auto first = svc->Authenticate(zv::Context::Background(), "Bearer t");
    ASSERT_TRUE(first);
    EXPECT_EQ(Verifications(), before + 1);
    if (c.still_cached > 0s) {
      offset_ = c.still_cached;
      auto hit = svc->Authenticate(zv::Context::Background(), "Bearer t");
      ASSERT_TRUE(hit);
      EXPECT_EQ(Verifications(), before + 1);
      EXPECT_EQ(hit->subject, first->subject) << "a hit answers what the verified token said";
      EXPECT_EQ(hit->is_service, first->is_service);
    }
    offset_ = c.verified_again;
    (void)svc->Authenticate(zv::Context::Background(), "Bearer t");
    EXPECT_EQ(Verifications(), before + 2);
  }
}

TEST_F(AuthTest, RefusalsAreCachedUnavailabilityIsNot) {
  auto svc = Service(60s);
  EXPECT_FALSE(svc->Authenticate(zv::Context::Background(), "Bearer revoked"));
  offset_ = 59s;
  EXPECT_FALSE(svc->Authenticate(zv::Context::Background(), "Bearer revoked"));
  EXPECT_EQ(Verifications(), 1);
  offset_ = 60s;
  EXPECT_FALSE(svc->Authenticate(zv::Context::Background(), "Bearer revoked"));
  EXPECT_EQ(Verifications(), 2);

  facade_->down = true;
  auto id = svc->Authenticate(zv::Context::Background(), "Bearer user");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().As<RefusalDetail>()->reason, Refusal::kUnavailable);
  facade_->down = false;
  EXPECT_TRUE(svc->Authenticate(zv::Context::Background(), "Bearer user")) << "the failure was not kept";
}

// Runs `guards` and a handler answering 200 "OK" for a request with `headers`.
http::testing::ResponseRecorder Guarded(std::vector<http::Middleware> guards, http::Header headers) {
  http::Router router;
  for (auto& g : guards) router.Use(std::move(g));
  router.Handle("GET", "/api/v1/metrics", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("OK"); });
  http::Request r = http::testing::MakeRequest("GET", "/api/v1/metrics", std::move(headers));
  http::testing::ResponseRecorder w;
  router.Serve(w, r);
  return w;
}

TEST_F(AuthTest, RestGuards) {
  struct Case {
    std::string name;
    bool optional;
    bool admin;
    http::Header headers;
    int status;
    std::string body;
  };
  const std::string refused401 = R"({"errors":[{"message":"Bearer authentication is required","status":401}]})";
  const std::string refused403 = R"({"errors":[{"message":"Bearer authentication is required","status":403}]})";
  const Case cases[] = {
      {"required, none", false, true, {}, 401, refused401},
      {"required, admin", false, true, {{"Authorization", "Bearer admin-scope"}}, 200, "OK"},
      {"required, a user on an admin route", false, true, {{"Authorization", "Bearer user"}}, 403, refused403},
      {"required, user route", false, false, {{"Authorization", "Bearer user"}}, 200, "OK"},
      {"two values", false, false, {{"Authorization", "Bearer user"}, {"Authorization", "Bearer admin-scope"}}, 401,
       refused401},
      {"optional, none", true, false, {}, 200, "OK"},
      {"optional, basic", true, false, {{"Authorization", "Basic dXNlcjpwdw=="}}, 401, refused401},
      {"optional, bad token", true, false, {{"Authorization", "Bearer nope"}}, 401, refused401},
  };
  auto svc = Service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http::Middleware> guards = {c.optional ? svc->AuthOptional() : svc->AuthRequired()};
    if (c.admin) guards.push_back(svc->AdminRequired());
    auto w = Guarded(guards, c.headers);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }
  facade_->down = true;
  svc = Service();  // nothing cached
  auto w = Guarded({svc->AuthRequired()}, {{"Authorization", "Bearer user"}});
  EXPECT_EQ(w.StatusCode(), 503);
}

TEST_F(AuthTest, GrpcCallsNeedOneServiceOrAdministratorToken) {
  struct Case {
    std::string name;
    platform::grpcutil::Metadata md;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      // No valid credentials: UNAUTHENTICATED, on which clients renew their token.
      {"none", {}, grpc::StatusCode::UNAUTHENTICATED},
      {"two values", {{"authorization", "Bearer service"}, {"authorization", "Bearer service"}},
       grpc::StatusCode::UNAUTHENTICATED},
      {"not bearer", {{"authorization", "Basic dTpw"}}, grpc::StatusCode::UNAUTHENTICATED},
      {"a token verification refuses", {{"authorization", "Bearer forged"}}, grpc::StatusCode::UNAUTHENTICATED},
      {"an unreadable scope", {{"authorization", "Bearer bad-scope"}}, grpc::StatusCode::UNAUTHENTICATED},
      // Valid credentials without the right: PERMISSION_DENIED.
      {"a user", {{"authorization", "Bearer user"}}, grpc::StatusCode::PERMISSION_DENIED},
      {"a service", {{"authorization", "Bearer service"}}, grpc::StatusCode::OK},
      {"an administrator", {{"authorization", "Bearer admin-scope"}}, grpc::StatusCode::OK},
  };
  auto svc = Service();
  platform::grpcutil::WrapperChain chain({svc->NewAuthenticationWrapper()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    platform::grpcutil::CallInfo call{"/com.zorvik.event.v1.event.EventResource/PostEvent", false, false, nullptr,
                                      nullptr};
    auto st = chain.Run(platform::grpcutil::WithIncomingMetadata(zv::Context::Background(), c.md), call,
                        [&](const zv::Context& ctx) {
                          seen = *ctx.Value(kSubjectKey);
                          return grpc::Status::OK;
                        });
    EXPECT_EQ(st.error_code(), c.code);
    if (!st.ok()) {
      EXPECT_EQ(st.error_message(), "Bearer authentication is required");
      EXPECT_EQ(seen, "");
    }
  }
  facade_->down = true;
  auto st = chain.Run(platform::grpcutil::WithIncomingMetadata(zv::Context::Background(),
                                                               {{"authorization", "Bearer service-x"}}),
                      {}, [](const zv::Context&) { return grpc::Status::OK; });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace zv::event::auth
