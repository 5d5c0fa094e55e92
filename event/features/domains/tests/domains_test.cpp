#include "event/features/domains/domains.h"

#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "commons/sysconfig/testing/product_home.h"
#include "event/auth/testing/fake_facade.h"
#include "event/config/config.h"
#include "event/httpclient/depotrix/testing/fake_client.h"
#include "platform/http/testing/recorder.h"
#include "platform/testing/sync.h"

namespace zv::event::features::domains {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace depotrix = httpclient::depotrix;
using commons::sysconfig::testing::TempProductHome;
using platform::testing::Eventually;

std::pair<int, std::string> Get(const http::Handler& h, const std::string& token = "admin") {
  http::Header headers;
  if (!token.empty()) headers.Set("Authorization", "Bearer " + token);
  auto req = http::testing::MakeRequest("GET", "/api/v1/domains", headers);
  http::testing::ResponseRecorder w;
  h(w, req);
  return {w.StatusCode(), w.Body()};
}

class DomainsRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TempProductHome::Write(home_.ConfigFile(), "shared:\n  node:\n    id: node-1\n");
    auto holder = config::LoadHolder(zv::Context::Background(), home_.ConfigFile(), commons::log::NilLogger());
    ASSERT_TRUE(holder) << holder.error().Text();
    auto home = commons::home::Create("event");
    ASSERT_TRUE(home);
    ctx_ = appcontext::Create(zv::Context::Background(), *home, *holder,
                              utils::nodeinfo::NewHolder({"zvev", "inst-1"}, "node-1"),
                              utils::tracing::NewTracer("zvev", nullptr),
                              config::NewLoggerFactory(**holder, **home, commons::log::NilLogger()));
    auth_ = std::make_shared<auth::AuthenticationService>(std::make_shared<auth::testing::FakeFacade>(), 60s,
                                                          commons::log::NilLogger());
  }
  void TearDown() override {
    if (ctx_) (void)ctx_->Close();
  }

  // The route as the REST server mounts it.
  http::Handler Mount(std::shared_ptr<cache::domain::Cache> cache) {
    auto v1 = router_.Group("/api").SubGroup("/v1", {});
    EXPECT_TRUE(SetUpRoutesV1(v1, ctx_, auth_, std::move(cache))());
    return router_.AsHandler();
  }

  TempProductHome home_;
  appcontext::ContextPtr ctx_;
  std::shared_ptr<auth::AuthenticationService> auth_;
  http::Router router_;
  std::shared_ptr<depotrix::testing::FakeDepotrixClient> fake_ = std::make_shared<depotrix::testing::FakeDepotrixClient>();
  depotrix::testing::OwnedContext owned_;
};

TEST_F(DomainsRouteTest, UnavailableBeforeTheFirstFillThenAnEmptyArray) {
  fake_->SetDomains(Fail(zv::Error("unreachable")));
  auto cache = cache::domain::NewDomainCache(owned_.Get(), {fake_, commons::log::NilLogger(), 1h, 10ms, nullptr});
  auto handler = Mount(cache);
  ASSERT_TRUE(Eventually([&] { return fake_->DomainsCalls() >= 1; }));
  EXPECT_EQ(Get(handler), (std::pair<int, std::string>{
                              503, "{\"errors\":[{\"message\":\"Domain cache not initialized.\",\"status\":503}]}"}));
  fake_->SetDomains(std::vector<depotrix::Domain>{});  // the repository server has none
  EXPECT_TRUE(Eventually([&] { return Get(handler) == std::pair<int, std::string>{200, "[]"}; }));
}

TEST_F(DomainsRouteTest, GuardsAndTheList) {
  fake_->SetDomains(std::vector<depotrix::Domain>{{"artifacts", "Artifacts", "zvdp", {}}});
  auto cache = cache::domain::NewDomainCache(owned_.Get(), {fake_, commons::log::NilLogger(), 1h, 1h, nullptr});
  auto handler = Mount(cache);
  ASSERT_TRUE(Eventually([&] { return cache->GetDomains().has_value(); }));
  struct Case {
    std::string token;
    int status;
  };
  for (const auto& c : {Case{"", 401}, Case{"forged", 401}, Case{"user", 403}, Case{"admin", 200}}) {
    SCOPED_TRACE(c.token);
    auto [status, body] = Get(handler, c.token);
    EXPECT_EQ(status, c.status);
    if (status == 200) {
      EXPECT_EQ(body, "[{\"id\":\"artifacts\",\"name\":\"Artifacts\",\"service\":\"zvdp\"}]");
    } else {
      EXPECT_EQ(body.find("artifacts"), std::string::npos);
    }
  }
}

// Any error but the empty cache's is a 500 with its text.
class FailingCache final : public cache::domain::Cache {
 public:
  Result<cache::domain::Domain> GetDomainById(const std::string&) const override { return Fail(Error("x")); }
  Result<std::vector<cache::domain::Domain>> GetDomains() const override { return Fail(Error("disk on fire")); }
};

TEST_F(DomainsRouteTest, OtherErrorsAre500) {
  auto handler = NewDomainHandler(std::make_shared<FailingCache>(), commons::log::NilLogger());
  EXPECT_EQ(Get(handler), (std::pair<int, std::string>{
                              500, "{\"errors\":[{\"message\":\"disk on fire\",\"status\":500}]}"}));
}

}  // namespace
}  // namespace zv::event::features::domains
