// The route table and the shell's handlers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http/testing/recorder.h"
#include "replicator/application/application.h"
#include "replicator/application/tests/fixture.h"
#include "replicator/log/testing/capture.h"

namespace zv::replicator::application {
namespace {

namespace http = zv::platform::http;
using testing::Site;

class FakeTokens final : public TokenService {
 public:
  zv::Status AssertToken(const zv::Context&, const std::string& token) const override {
    if (token == "admin-tok") return zv::Ok();
    if (token == "plain-tok") return zv::Fail(zv::Error("user is not admin"));
    return zv::Fail(zv::Error("token verification error: bad signature"));
  }
};

struct Routes {
  explicit Routes(bool tracker_enabled)
      : site("http://127.0.0.1:1", "t",
             std::string("replicator:\n  p2p:\n    tracker:\n      enabled: ") + (tracker_enabled ? "true" : "false") +
                 "\n") {
    RouteDeps deps;
    deps.config = site.cfg->GetReplicatorInternalConfig();
    deps.tracker = tracker;
    deps.tokens = std::make_shared<FakeTokens>();
    deps.transfer_filter = [](http::Handler) -> http::Handler {
      return [](http::ResponseWriter& w, http::Request& r) {
        w.WriteHeader(299);
        (void)w.Write("filtered " + r.RawPath());
      };
    };
    handler = NewReplicatorHttpHandler(std::move(deps));
  }
  http::testing::ResponseRecorder Call(const std::string& method, const std::string& target,
                                       http::Header headers = {}) const {
    auto r = http::testing::MakeRequest(method, target, std::move(headers));
    http::testing::ResponseRecorder w;
    handler(w, r);
    return w;
  }
  Site site;
  std::shared_ptr<TrackerHandlerWrapper> tracker = std::make_shared<TrackerHandlerWrapper>();
  http::Handler handler;
};

TEST(RoutesTest, ExactPathsForAnyMethod) {
  log::testing::ScopedCapture capture;
  Routes routes(false);
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    auto ping = routes.Call(method, "/api/v1/ping");
    EXPECT_EQ(ping.StatusCode(), 200) << method;
    EXPECT_EQ(ping.Body(), "OK") << method;
    for (const char* path : {"/api/v1/blobinfo/new", "/api/v1/replicate", "/api/v1/bulk/upload/blob",
                             "/api/v2/bulk/upload/blob", "/api/v1/upload/blob", "/api/v1/existing/parts"}) {
      auto w = routes.Call(method, path);
      EXPECT_EQ(w.StatusCode(), 299) << method << " " << path;
      EXPECT_EQ(w.Body(), std::string("filtered ") + path);
    }
  }
  for (const char* path : {"/", "/api/v1/ping/", "/api/v1/replicate/x", "/api/v1/%70ing", "/api/v1/./ping",
                           "/api/v3/p2p", "/replicator/api/v1/ping"}) {
    auto w = routes.Call("GET", path);
    EXPECT_EQ(w.StatusCode(), 404) << path;
    EXPECT_EQ(w.Body(), "404 page not found\n") << path;
  }
}

TEST(RoutesTest, TrackerPrefixWithoutAndWithHandler) {
  log::testing::ScopedCapture capture;
  Routes routes(true);
  for (const char* path : {"/api/v3/p2p/", "/api/v3/p2p/peers", "/api/v3/p2p/a/b"}) {
    auto w = routes.Call("POST", path);
    EXPECT_EQ(w.StatusCode(), 404) << path;
    EXPECT_EQ(w.Body(), "404 page not found\n");
  }
  routes.tracker->SetHandler([](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(202);
    (void)w.Write("tracker " + r.RawPath());
  });
  auto w = routes.Call("GET", "/api/v3/p2p/peers");
  EXPECT_EQ(w.StatusCode(), 202);
  EXPECT_EQ(w.Body(), "tracker /api/v3/p2p/peers");
}

TEST(RoutesTest, P2pConfigurationNeedsAnAdministrator) {
  log::testing::ScopedCapture capture;
  struct Case {
    std::string authorization;  // "-": no header
    std::string cause;
  };
  const Case refused[] = {
      {"-", "missing"},
      {"Bearer", ""},
      {"Basic admin-tok", ""},
      {"Bearer plain-tok", "user is not admin"},
      {"Bearer forged-tok", "token verification error: bad signature"},
  };
  for (bool enabled : {false, true}) {
    Routes routes(enabled);
    for (const auto& c : refused) {
      http::Header h;
      if (c.authorization != "-") h.Set("Authorization", c.authorization);
      auto w = routes.Call("GET", "/api/v3/p2p/configuration", h);
      EXPECT_EQ(w.StatusCode(), 403) << c.authorization;
      EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
      auto j = nlohmann::json::parse(w.Body(), nullptr, false);
      ASSERT_TRUE(j.is_object()) << w.Body();
      ASSERT_EQ(j["errors"].size(), 1u);
      EXPECT_EQ(j["errors"][0]["status"], 403);
      const std::string message = j["errors"][0]["message"];
      EXPECT_TRUE(message.starts_with("Token authentication failed for request for /api/v3/p2p/configuration from "))
          << message;
      if (!c.cause.empty() && c.cause != "missing") {
        EXPECT_TRUE(message.ends_with(": " + c.cause)) << message;
      }
      if (c.authorization.size() > 7) {  // the token itself
        EXPECT_EQ(message.find(c.authorization.substr(7)), std::string::npos) << "token in " << message;
      }
    }
    http::Header h;
    h.Set("Authorization", "Bearer admin-tok");
    auto w = routes.Call("GET", "/api/v3/p2p/configuration", h);
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.Headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), enabled ? R"({"enabled":true})" : R"({"enabled":false})");
  }
}

TEST(TokenServiceTest, RefusesEveryTokenWithoutAnAccessClient) {
  log::testing::ScopedCapture capture;
  Site site("http://127.0.0.1:1");
  auto internal = site.cfg->GetReplicatorInternalConfig();
  internal->SetServiceId("zvrp@abc");
  auto tokens = GetTokenService(*internal, nullptr);
  EXPECT_FALSE(tokens->AssertToken(zv::Context::Background(), "anything"));
}

}  // namespace
}  // namespace zv::replicator::application
