#include "replicator/services/auth.h"

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"
#include "replicator/log/testing/capture.h"
#include "testing/standin/standin.h"

namespace zv::replicator::services {
namespace {

namespace http = zv::platform::http;
namespace standin = zv::testing::standin;

constexpr std::string_view kCheckPath = "/depotrix/api/replicator/authorized";

class TransferAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::Standin::Start({});
    ASSERT_TRUE(s.has_value());
    standin_ = std::move(*s);
    auto token = standin_->IssueAdminToken("zvrp@test");
    ASSERT_TRUE(token.has_value());
    token_ = *token;
  }
  std::unique_ptr<TransferAuthenticator> Authenticator(std::string base = "") {
    return std::make_unique<TransferAuthenticator>(std::make_shared<HttpClient>(TransportOptions{}),
                                                   base.empty() ? standin_->RepositoryUrl() : base, "depo",
                                                   [this] { return now_; });
  }
  int Checks() const {
    int n = 0;
    for (const auto& r : standin_->Requests()) n += r.path == kCheckPath;
    return n;
  }
  // Runs one transfer request through the filter; returns (status, body).
  std::pair<int, std::string> Transfer(TransferAuthenticator& auth, std::string authorization) {
    http::testing::ResponseRecorder w;
    http::Header h;
    if (!authorization.empty()) h.Set("Authorization", authorization);
    auto r = http::testing::MakeRequest("POST", "/api/v1/replicate", h);
    bool called = false;
    auth.Filter([&](http::ResponseWriter& out, http::Request&) {
      called = true;
      out.WriteHeader(200);
      (void)out.Write("handled");
    })(w, r);
    EXPECT_EQ(called, w.Body() == "handled");
    return {w.StatusCode(), w.Body()};
  }

  log::testing::ScopedCapture log_;
  std::unique_ptr<standin::Standin> standin_;
  std::string token_;
  std::int64_t now_ = 1'000'000;
};

TEST_F(TransferAuthTest, TwoRequestsWithOneHeaderMakeOneCall) {
  auto auth = Authenticator();
  EXPECT_EQ(Transfer(*auth, "Bearer " + token_), std::make_pair(200, std::string("handled")));
  now_ += 299'000;
  EXPECT_EQ(Transfer(*auth, "Bearer " + token_), std::make_pair(200, std::string("handled")));
  EXPECT_EQ(Checks(), 1);
  now_ += 2'000;  // past 300 s since the answer was stored
  EXPECT_EQ(Transfer(*auth, "Bearer " + token_).first, 200);
  EXPECT_EQ(Checks(), 2);
}

TEST_F(TransferAuthTest, AnswersOtherThanAllowOrRefuse) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int want_status;
    std::string want_body;
    bool cached;
  };
  const Case cases[] = {
      {"401 is relayed and cached", 401, "nope", 401, "nope", true},
      {"403 is relayed and cached", 403, "forbidden here", 403, "forbidden here", true},
      {"204 is no answer", 204, "", 502, "authentication failed, status code 204", false},
      {"a redirect is no answer", 302, "moved", 502, "authentication failed, status code 302", false},
      {"a server failure is not kept", 500, "down", 502, "authentication failed, status code 500", false},
  };
  int header = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = Authenticator();
    const std::string authorization = "Bearer other-" + std::to_string(++header);
    standin_->Script("GET", "/api/replicator/authorized", {c.status, c.body, "text/plain"});
    const int before = Checks();
    EXPECT_EQ(Transfer(*auth, authorization), std::make_pair(c.want_status, c.want_body));
    // The second request: answered from the cache, or asked again (the
    // stand-in refuses unsigned tokens with 401).
    auto second = Transfer(*auth, authorization);
    if (c.cached) {
      EXPECT_EQ(second, std::make_pair(c.want_status, c.want_body));
      EXPECT_EQ(Checks(), before + 1);
    } else {
      EXPECT_EQ(second.first, 401);
      EXPECT_EQ(Checks(), before + 2);
    }
  }
}

TEST_F(TransferAuthTest, WithoutHeaderIs401EvenWithTheRepositoryServerDown) {
  auto auth = Authenticator("http://127.0.0.1:1/depotrix");
  EXPECT_EQ(Transfer(*auth, ""),
            std::make_pair(401, std::string(R"({"errors":[{"status":401,"message":"authentication is required"}]})")));
  auto unreachable = Transfer(*auth, "Bearer x");
  EXPECT_EQ(unreachable.first, 500);
  EXPECT_FALSE(unreachable.second.empty());
}

TEST_F(TransferAuthTest, NoProviderLetsEveryRequestPass) {
  TransferAuthenticator auth(std::make_shared<HttpClient>(TransportOptions{}), "http://127.0.0.1:1", "");
  EXPECT_EQ(Transfer(auth, "").first, 200);
  EXPECT_EQ(Checks(), 0);
}

}  // namespace
}  // namespace zv::replicator::services
