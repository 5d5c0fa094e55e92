// The repository server's endpoints for the event service.
#include "testing/standin/tests/fixture.h"

namespace zv::testing::standin {
namespace {

using json = nlohmann::ordered_json;

class StandinEventsTest : public StandinFixture {
 protected:
  std::string Token(json aud, std::int64_t lifetime = 600, const std::string& jti = "t1") {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto t = standin_->IssueToken(
        {{"sub", "zvac@x/users/zvev@i"}, {"aud", std::move(aud)}, {"exp", now + lifetime}, {"jti", jti}});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : "";
  }
};

TEST_F(StandinEventsTest, EveryPathWantsATokenForTheRepositoryServer) {
  standin_->RevokeToken("revoked");
  struct Case {
    std::string name;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"none", "", 401},
      {"another audience", Token("zvac@*"), 401},
      {"expired", Token("zvdp@*", -10), 401},
      {"revoked", Token("zvdp@*", 600, "revoked"), 401},
      {"not signed here", "a.b.c", 401},
      {"repository audience", Token(json::array({"zvdp@*", "zv-depotrix@*"})), 200},
  };
  for (const char* path : {"/depotrix/api/system/configuration/platform/proxies",
                           "/depotrix/api/system/configuration/platform/baseUrl", "/depotrix/api/events/domains"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.name);
      EXPECT_EQ(Get(path, c.token).status, c.status);
    }
  }
  EXPECT_EQ(Post("/depotrix/api/events/subscriptions/validate", "{\"key\":\"a\"}", "").status, 401);
}

TEST_F(StandinEventsTest, ControlPathsSetTheDataAndShowTheCalls) {
  StartStandin([](Options& o) { o.control_paths = true; });
  auto set = Post("/_standin/event-data",
                  R"({"proxies":[{"key":"p1","host":"h","port":3128}],"base_url":"https://b.example",)"
                  R"("domains":[{"id":"d1","name":"D","service":"zvdp","eventTypes":[]}],)"
                  R"("refusals":{"bad":["unknown domain","unknown event type"]}})");
  ASSERT_EQ(set.status, 200) << set.body;
  const auto token = Token("zvdp@*");
  EXPECT_EQ(Get("/depotrix/api/system/configuration/platform/proxies", token).body,
            R"({"proxies":[{"key":"p1","host":"h","port":3128}]})");
  EXPECT_EQ(Get("/depotrix/api/system/configuration/platform/baseUrl", token).body,
            R"({"base_url":"https://b.example"})");
  EXPECT_EQ(Get("/depotrix/api/events/domains", token).body,
            R"([{"id":"d1","name":"D","service":"zvdp","eventTypes":[]}])");
  auto refused = Post("/depotrix/api/events/subscriptions/validate", R"({"key":"bad"})", token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"errors":["unknown domain","unknown event type"]})");
  EXPECT_EQ(Post("/depotrix/api/events/subscriptions/validate", R"({"key":"good"})", token).status, 200);

  auto received = json::parse(Get("/_standin/received").body);
  ASSERT_EQ(received["event_calls"].size(), 5u);
  EXPECT_EQ(received["event_calls"][3]["body"], R"({"key":"bad"})");
  EXPECT_EQ(received["event_calls"][0]["bearer_id"], "t1");
  EXPECT_EQ(received.dump().find(token), std::string::npos) << "tokens are not shown";
}

}  // namespace
}  // namespace zv::testing::standin
