// The token middlewares over a table of tokens, with injected clocks: the
// caller values, the refusals, and the lifetimes of the verification cache.
#include "metadata/services/auth/authorization.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/log/testing/recording_logger.h"
#include "metadata/services/auth/request_values.h"
#include "metadata/services/auth/testing/fake_access.h"
#include "platform/http/server/router.h"
#include "platform/http/testing/recorder.h"

namespace zv::metadata::services::auth {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using nlohmann::json;

const auto kEpoch = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
constexpr std::int64_t kNow = 1'700'000'000;

struct Answer {
  int status = 0;
  std::string reason;
  CallerValues seen;  // what the handler found
  bool reached = false;
};

class AuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = access_->tokens->claims;
    t["alice"] = {{"sub", "zvau@01/users/alice"}, {"scp", "applied-permissions/user"}, {"exp", kNow + 600}};
    t["root"] = {{"sub", "zvau@01/users/root"}, {"scp", "applied-permissions/admin"}, {"exp", kNow + 600}};
    t["groups"] = {{"sub", "zvau@01/users/bob"}, {"scp", "applied-permissions/groups:ops,dev"}, {"exp", kNow + 600}};
    t["zvdp"] = {{"sub", "zvdp@abc"}, {"scp", "applied-permissions/admin"}, {"exp", kNow + 600}};
    t["zvdp-plain"] = {{"sub", "zvdp@abc"}, {"scp", ""}, {"exp", kNow + 600}};
    t["legacy"] = {{"sub", "zv-depotrix@abc"}, {"exp", kNow + 600}};
    t["zvqn"] = {{"sub", "zvqn@abc"}, {"exp", kNow + 600}};
    t["zvmt"] = {{"sub", "zvmt@abc"}, {"exp", kNow + 600}};
    t["zvui"] = {{"sub", "zvui@abc"}, {"exp", kNow + 600}};
    t["zvdp-empty"] = {{"sub", "zvdp@"}, {"exp", kNow + 600}};
    t["twice"] = {{"sub", "a/users/b/users/c"}, {"exp", kNow + 600}};
    t["bad-scope"] = {{"sub", "zvau@01/users/alice"}, {"scp", "applied-permissions/groups:\"ops"}, {"exp", kNow + 600}};
    t["sub-number"] = {{"sub", 5}, {"exp", kNow + 600}};
    t["30s"] = {{"sub", "zvau@01/users/alice"}, {"exp", kNow + 30}};
    t["90s"] = {{"sub", "zvau@01/users/alice"}, {"exp", kNow + 90}};
    t["no-exp"] = {{"sub", "zvau@01/users/alice"}};
    t["spent"] = {{"sub", "zvau@01/users/alice"}, {"exp", kNow}};
    AuthOptions o;
    o.now = [this] { return kEpoch + offset_; };
    o.cache_clock = [this] { return std::chrono::steady_clock::time_point{} + offset_; };
    service_ = std::make_shared<AuthorizationService>(access_, util::serviceid::ServiceId(1, "01abc"), 60s, log_, o);

    router_.Group("/required", service_->AuthRequired()).Handle("GET", "/x", Handler());
    router_.Group("/optional", service_->AuthOptional()).Handle("GET", "/x", Handler());
    router_.Group("/admin", service_->AuthOptional(), service_->AdminRequired()).Handle("GET", "/x", Handler());
    router_.Group("/service-admin", service_->AuthRequired(), service_->ServiceAdminRequired())
        .Handle("GET", "/x", Handler());
  }

  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      last_.reached = true;
      const auto& c = r.Context();
      if (const auto* v = CallerFrom(c)) last_.seen = *v;
      values_ = r.Values().size();
      w.WriteHeader(204);
    };
  }

  Answer Call(const std::string& path, std::optional<std::string> authorization) {
    last_ = Answer{};
    values_ = 0;
    http::Header h;
    if (authorization) h.Add("Authorization", *authorization);
    auto r = http::testing::MakeRequest("GET", path, h);
    http::testing::ResponseRecorder w;
    router_.Serve(w, r);
    last_.status = w.StatusCode();
    if (!w.Body().empty()) last_.reason = json::parse(w.Body()).value("reason", "");
    return last_;
  }
  int Verifications() {
    std::lock_guard<std::mutex> g(access_->tokens->mu);
    return access_->tokens->verify_calls;
  }

  std::shared_ptr<testing::FakeClient> access_ = std::make_shared<testing::FakeClient>();
  std::shared_ptr<commons::log::testing::RecordingLogger> log_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
  std::shared_ptr<AuthorizationService> service_;
  http::Router router_;
  std::chrono::nanoseconds offset_{0};
  Answer last_;
  std::size_t values_ = 0;
};

TEST_F(AuthorizationTest, RefusalTable) {
  struct Case {
    std::string path;
    std::optional<std::string> header;
    int status;
    std::string reason;
  };
  const std::string basic = "Basic YWxpY2U6c2VjcmV0";  // alice:secret
  const Case cases[] = {
      {"/required/x", std::nullopt, 401, "Bearer authentication is required"},
      {"/required/x", "", 401, "Bearer authentication is required"},
      {"/required/x", "bearer alice", 401, "Bearer authentication is required"},
      {"/required/x", "Bearer", 401, "Bearer authentication is required"},
      {"/required/x", basic, 401, "Bearer authentication is required"},
      {"/required/x", "Bearer ", 401, "bad token"},
      {"/required/x", "Bearer unknown-1", 401, "bad token"},
      {"/optional/x", std::nullopt, 204, ""},
      {"/optional/x", "", 204, ""},
      {"/optional/x", basic, 401, "Basic authentication is not allowed"},
      {"/optional/x", "Basic not-base64!", 401, "Bearer authentication is required"},
      {"/optional/x", "bearer alice", 401, "Bearer authentication is required"},
      {"/optional/x", "Bearer unknown-2", 401, "bad token"},
      {"/required/x", "Bearer zvmt", 401, "unauthorized service type: 1"},
      {"/required/x", "Bearer zvui", 401, "unauthorized service type: 4"},
      {"/required/x", "Bearer zvdp-empty", 401, "failed parsing subject: 'zvdp@' (not service id and not username)"},
      {"/required/x", "Bearer twice", 401,
       "failed parsing subject: 'a/users/b/users/c' (not service id and not username)"},
      {"/required/x", "Bearer bad-scope", 401, "missing closing \" in: 'ops'"},
      {"/admin/x", std::nullopt, 401, "not allowed for non-admin"},
      {"/admin/x", "Bearer alice", 401, "not allowed for non-admin"},
      {"/admin/x", "Bearer root", 204, ""},
      {"/service-admin/x", "Bearer root", 401,
       "not allowed for non-service-admin (e.g. depotrix/quillon service token)"},
      {"/service-admin/x", "Bearer zvdp-plain", 401,
       "not allowed for non-service-admin (e.g. depotrix/quillon service token)"},
      {"/service-admin/x", "Bearer zvdp", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.header.value_or("<none>"));
    auto a = Call(c.path, c.header);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.reached, c.status == 204);
  }
  EXPECT_EQ(access_->tokens->last_audience, "zvmt@01abc");
}

TEST_F(AuthorizationTest, CallerValues) {
  struct Case {
    std::string token;
    std::string user;
    std::string service;
    std::vector<std::string> groups;
    bool user_permissions;
    bool service_admin;
    bool admin;
  };
  const Case cases[] = {
      {"alice", "alice", "", {}, true, false, false},
      {"root", "root", "", {}, false, false, true},
      {"groups", "bob", "", {"ops", "dev"}, false, false, false},
      {"zvdp", "", "zvdp@abc", {}, false, true, true},
      {"zvdp-plain", "", "zvdp@abc", {}, false, false, false},
      {"legacy", "", "zvdp@abc", {}, false, false, false},
      {"zvqn", "", "zvqn@abc", {}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto a = Call("/required/x", "Bearer " + c.token);
    ASSERT_EQ(a.status, 204) << a.reason;
    EXPECT_EQ(values_, 6u);
    EXPECT_EQ(a.seen.origin_user, c.user);
    EXPECT_EQ(a.seen.service_id ? a.seen.service_id->String() : "", c.service);
    EXPECT_EQ(a.seen.user_groups, c.groups);
    EXPECT_EQ(a.seen.user_permissions_apply, c.user_permissions);
    EXPECT_EQ(a.seen.is_service_admin, c.service_admin);
    EXPECT_EQ(a.seen.is_admin, c.admin);
  }
  Call("/optional/x", std::nullopt);
  EXPECT_EQ(values_, 0u);  // anonymous: nothing set
}

TEST_F(AuthorizationTest, SubjectThatIsNotTextIsAFault) {
  // The server's recovery answers it with 500.
  EXPECT_THROW(Call("/required/x", "Bearer sub-number"), std::runtime_error);
}

TEST_F(AuthorizationTest, CachedTokenLivesForItsRemainingLifetimeAtMost) {
  ASSERT_EQ(Call("/required/x", "Bearer 30s").status, 204);
  offset_ = 29s;
  ASSERT_EQ(Call("/required/x", "Bearer 30s").status, 204);
  EXPECT_EQ(Verifications(), 1);
  offset_ = 30s;  // expired: verified again, and the access service refuses it now
  access_->tokens->claims.erase("30s");
  EXPECT_EQ(Call("/required/x", "Bearer 30s").reason, "bad token");
  EXPECT_EQ(Verifications(), 2);
  EXPECT_EQ(access_->tokens->parse_calls, 0);  // claims come from the cache

  offset_ = 0s;
  ASSERT_EQ(Call("/required/x", "Bearer 90s").status, 204);
  offset_ = 59s;
  ASSERT_EQ(Call("/required/x", "Bearer 90s").status, 204);
  EXPECT_EQ(Verifications(), 3);
  offset_ = 60s;  // the timeout
  ASSERT_EQ(Call("/required/x", "Bearer 90s").status, 204);
  EXPECT_EQ(Verifications(), 4);
}

TEST_F(AuthorizationTest, TokenWithoutExpiryLivesForTheTimeout) {
  ASSERT_EQ(Call("/required/x", "Bearer no-exp").status, 204);
  offset_ = 59s;
  ASSERT_EQ(Call("/required/x", "Bearer no-exp").status, 204);
  EXPECT_EQ(Verifications(), 1);
  offset_ = 60s;
  ASSERT_EQ(Call("/required/x", "Bearer no-exp").status, 204);
  EXPECT_EQ(Verifications(), 2);
}

TEST_F(AuthorizationTest, TokenWithNoLifetimeLeftIsNotCached) {
  ASSERT_EQ(Call("/required/x", "Bearer spent").status, 204);  // the access service accepted it
  ASSERT_EQ(Call("/required/x", "Bearer spent").status, 204);
  EXPECT_EQ(Verifications(), 2);
}

TEST_F(AuthorizationTest, RefusalIsCachedForTheTimeout) {
  EXPECT_EQ(Call("/required/x", "Bearer unknown").reason, "bad token");
  offset_ = 59s;
  EXPECT_EQ(Call("/required/x", "Bearer unknown").reason, "cached - invalid token");
  EXPECT_EQ(Verifications(), 1);
  offset_ = 60s;
  EXPECT_EQ(Call("/required/x", "Bearer unknown").reason, "bad token");
  EXPECT_EQ(Verifications(), 2);
}

TEST_F(AuthorizationTest, AccessServiceDownIsNotCached) {
  access_->tokens->down = true;
  auto a = Call("/required/x", "Bearer alice");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.reason, "Failed to verify token (see logs)");
  EXPECT_TRUE(log_->Has("debug Failed to verify token: failed verifying token"));
  access_->tokens->down = false;
  EXPECT_EQ(Call("/required/x", "Bearer alice").status, 204);  // at once, not after the timeout
}

TEST_F(AuthorizationTest, CacheIsBounded) {
  AuthOptions o;
  o.max_cached_tokens = 2;
  auto small = std::make_shared<AuthorizationService>(access_, util::serviceid::ServiceId(1, "x"), 60s, log_, o);
  http::Router r;
  r.Group("/r", small->AuthRequired()).Handle("GET", "/x", Handler());
  auto call = [&](const std::string& token) {
    http::Header h;
    h.Add("Authorization", "Bearer " + token);
    auto req = http::testing::MakeRequest("GET", "/r/x", h);
    http::testing::ResponseRecorder w;
    r.Serve(w, req);
    return w.StatusCode();
  };
  ASSERT_EQ(call("alice"), 204);
  ASSERT_EQ(call("root"), 204);
  ASSERT_EQ(call("groups"), 204);  // pushes the oldest out
  const int before = Verifications();
  ASSERT_EQ(call("alice"), 204);
  EXPECT_EQ(Verifications(), before + 1);
}

}  // namespace
}  // namespace zv::metadata::services::auth
