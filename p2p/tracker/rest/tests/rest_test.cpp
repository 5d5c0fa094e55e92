// The REST API over doubles: the token check in front of every path, the
// operations on a leader, and a follower's forwarding through a router that
// checks the route header.
#include <gtest/gtest.h>

#include <mutex>

#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/rest/rest.h"
#include "p2p/tracker/rest/router.h"
#include "p2p/tracker/testing/doubles.h"
#include "platform/http/client/client.h"
#include "platform/http/server/server.h"
#include "platform/http/testing/recorder.h"

namespace zv::p2p::tracker::rest {
namespace {

namespace http = platform::http;
using http::testing::MakeRequest;
using http::testing::ResponseRecorder;
using tracker::testing::FakeAuth;
using tracker::testing::FakeHa;
using tracker::testing::FakePeers;

class Conducted final : public networktests::NetworkInspectService {
 public:
  zv::Status Conduct(const zv::Context&, const networktests::NetworkInspectDescriptor& d,
                     const std::vector<service::PeerSnapshot>& peers) override {
    names.push_back(d.Name);
    offered = peers.size();
    return zv::Ok();
  }
  std::optional<service::pb::PeerNetworkInspectDescriptor> AssignTest(const zv::Context&, const std::string&) override {
    return std::nullopt;
  }
  void HandleReport(const zv::Context&, const std::string&, const std::string&,
                    std::vector<common::stats::Recorder>) override {}
  void Stop() override {}
  std::vector<std::string> names;
  std::size_t offered = 0;
};

class FixedClock final : public service::Environment {
 public:
  TimePoint Now() override { return TimePoint(std::chrono::seconds(1'700'000'100)); }
  void Sleep(const zv::Context&, std::chrono::nanoseconds) override {}
  std::int64_t Int63n(std::int64_t) override { return 0; }
};

class RestTest : public ::testing::Test {
 protected:
  void SetUp() override { Build("127.0.0.1:8852", ""); }
  void Build(const std::string& self, const std::string& router_url) {
    config::TrackerConfigImpl raw;
    raw.SelfAddress = self;
    raw.RouterUrl = router_url;
    auto cfg = config::NewTrackerConfig(raw);
    ha_->leader_address = "127.0.0.1:8852";
    ha_->leader_node = "node-a";
    auth_->admin_tokens = {"admin"};
    auto forwarder = NewHaRestHandler(loggers_, cfg, ha_);
    auto handler = NewTrackerHandler(cfg, loggers_, peers_, tests_, ha_, forwarder, std::make_shared<FixedClock>());
    router_ = InitTrackerHttpRouter(ctx_, loggers_.log, {"zvrp", "abc"}, handler, auth_);
  }
  ResponseRecorder Call(std::string method, std::string target, http::Header headers = {}, std::string body = "") {
    auto req = MakeRequest(std::move(method), std::move(target), std::move(headers), std::move(body));
    ResponseRecorder w;
    router_(w, req);
    return w;
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  std::shared_ptr<FakeHa> ha_ = std::make_shared<FakeHa>();
  std::shared_ptr<FakePeers> peers_ = std::make_shared<FakePeers>();
  std::shared_ptr<Conducted> tests_ = std::make_shared<Conducted>();
  std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>();
  http::Handler router_;
};

TEST_F(RestTest, EveryPathPassesTheTokenCheck) {
  struct Case {
    std::string name, target, authorization;
    int status;
    std::string message_start;  // of the 403 body's message
  };
  const std::vector<Case> cases = {
      {"no token", "/api/v3/p2p/tracker/join", "", 403, "token authentication failed to parse token"},
      {"lower-case bearer", "/api/v3/p2p/tracker/join", "bearer admin", 403,
       "token authentication failed to parse token"},
      {"three words", "/api/v3/p2p/tracker/join", "Bearer admin more", 403,
       "token authentication failed to parse token"},
      {"not an administrator", "/api/v3/p2p/tracker/join", "Bearer user", 403,
       "token authentication failed to assert token"},
      {"unknown path without token", "/api/v3/p2p/nothing", "", 403, "token authentication failed to parse token"},
      {"unknown path with token", "/api/v3/p2p/nothing", "Bearer admin", 404, ""},
      {"administrator", "/api/v3/p2p/tracker/join", "Bearer admin", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    if (!c.authorization.empty()) h.Set("Authorization", c.authorization);
    auto w = Call("GET", c.target, h);
    EXPECT_EQ(w.StatusCode(), c.status);
    if (c.status == 403) {
      auto body = nlohmann::json::parse(w.Body(), nullptr, false);
      ASSERT_FALSE(body.is_discarded()) << w.Body();
      EXPECT_EQ(body["errors"][0]["status"], 403);
      const std::string message = body["errors"][0]["message"];
      EXPECT_EQ(message.rfind(c.message_start + " for request from " + c.target + ": ", 0), 0u) << message;
    }
  }
}

TEST_F(RestTest, LeaderOperations) {
  http::Header admin{{"Authorization", "Bearer admin"}};
  ha_->join_key = "00ff";
  auto w = Call("GET", "/api/v3/p2p/tracker/join", admin);
  EXPECT_EQ(w.Body(), R"({"join_key":"00ff"})");

  w = Call("GET", "/api/v3/p2p/tracker/peers", admin);
  EXPECT_EQ(w.Body(), R"({"peers":[]})");

  service::PeerSnapshot p{"10.0.0.5:8088", service::Environment::TimePoint(std::chrono::seconds(1'700'000'070)), 10,
                          1000, {}};
  service::FileSnapshot f;
  f.size = 300;
  p.FileSnapshots = {f};
  service::PeerSnapshot stale = p;
  stale.Url = "10.0.0.6:8088";
  stale.LastSeen -= std::chrono::milliseconds(1);
  peers_->snapshots = {p, stale};
  w = Call("GET", "/api/v3/p2p/tracker/peers", admin);
  EXPECT_EQ(w.Body(),
            R"({"peers":[{"id":"10.0.0.5:8088","status":3,"last_seen":1700000070000,"cache":{"used_files":1,)"
            R"("max_files":10,"used_bytes":300,"max_bytes":1000}},{"id":"10.0.0.6:8088","status":2,)"
            R"("last_seen":1700000069999,"cache":{"used_files":1,"max_files":10,"used_bytes":300,"max_bytes":1000}}]})");

  w = Call("POST", "/api/v3/p2p/tracker/generate", admin);
  EXPECT_EQ(w.StatusCode(), 500);
  EXPECT_NE(w.Body().find("error occured while attempting to generate join key: could not generate join key. join "
                          "key is provided by the tracker configuration"),
            std::string::npos)
      << w.Body();

  w = Call("POST", "/api/v3/p2p/tracker/test", admin, "not json");
  EXPECT_EQ(w.StatusCode(), 400);
  EXPECT_EQ(w.Body(), "");
  w = Call("POST", "/api/v3/p2p/tracker/test", admin, R"({"name":"speed"})");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(tests_->names, std::vector<std::string>{"speed"});
}

TEST_F(RestTest, FollowerForwardsThroughTheRouter) {
  std::mutex mu;
  std::vector<std::string> seen;  // route header and target of each request
  int status = 200;
  http::ServerOptions options;
  options.addresses = {"127.0.0.1:0"};
  http::Server router(options, [&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard l(mu);
    seen.push_back(r.Headers().Get(kRouteToHeader) + " " + r.Target() + " " + r.Headers().Get("Authorization"));
    if (r.Headers().Values(kRouteToHeader).size() != 1) status = 400;
    w.Headers().Set("X-Leader", "yes");
    w.WriteHeader(status);
    (void)w.Write(R"({"peers":[]})");
  });
  ASSERT_TRUE(router.Start());
  Build("127.0.0.2:8852", "http://127.0.0.1:" + std::to_string(router.Port()));

  http::Header h{{"Authorization", "Bearer admin"}, {kRouteToHeader, "node-forged"}};
  auto w = Call("GET", "/api/v3/p2p/tracker/peers?x=1", h);
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.Body(), R"({"peers":[]})");
  EXPECT_EQ(w.Headers().Get("X-Leader"), "yes");
  {
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "node-a /replicator/api/v3/p2p/tracker/peers?x=1 Bearer admin");
  }
  EXPECT_TRUE(peers_->Calls().empty());
  // Only a gateway that reached no leader (502, 504) reports it to the
  // daemon, with the revision; an answer never does: the leader's own 500
  // (a refused join key generation), a router's 503 (no route to the
  // leader's node, or the node reported unhealthy), a 4xx.
  const struct {
    int status;
    bool reported;
  } cases[] = {{502, true}, {504, true}, {500, false}, {503, false}, {501, false}, {403, false}, {404, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      std::lock_guard l(mu);
      status = c.status;
    }
    const auto before = ha_->Reports().size();
    w = Call("POST", "/api/v3/p2p/tracker/generate", h);
    EXPECT_EQ(w.StatusCode(), 500);
    EXPECT_EQ(w.Body(), R"({"errors":[{"status":500,"message":"Internal Server Error"}]})");
    EXPECT_EQ(ha_->Reports().size(), before + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(ha_->Reports().back(), 7);
    }
  }
  (void)router.Stop(std::chrono::seconds(1));
}

}  // namespace
}  // namespace zv::p2p::tracker::rest
