#include "router/service/health/health.h"

#include <gtest/gtest.h>

namespace zv::router::service::health {
namespace {

namespace sr = ::zv::api::access::serviceregistry;
using healthmodel::Info;

healthmodel::Provider Fixed(sr::ServiceState state, std::string message) {
  return [=](const zv::Context&) { return Info{state, message}; };
}

TEST(RouterHealth, CombinesProvidersInOrderOfAddition) {
  const struct {
    const char* name;
    std::vector<Info> providers;
    Info want;
  } cases[] = {
      {"no provider", {}, {sr::HEALTHY, "OK"}},
      {"healthy message is dropped", {{sr::HEALTHY, "fine"}, {sr::HEALTHY, ""}}, {sr::HEALTHY, "OK"}},
      {"one failing", {{sr::HEALTHY, "x"}, {sr::UNHEALTHY, "gRPC server is not running"}},
       {sr::UNHEALTHY, "gRPC server is not running"}},
      {"other non-healthy states count as unhealthy",
       {{sr::SHUTTING_DOWN, "first"}, {sr::HEALTHY, "ok"}, {sr::UNHEALTHY_PEER, "second"}},
       {sr::UNHEALTHY, "first; second"}},
      {"unspecified is not healthy", {{sr::SERVICE_STATE_UNSPECIFIED, ""}}, {sr::UNHEALTHY, ""}},
  };
  for (const auto& c : cases) {
    auto svc = NewService(nullptr);
    for (const auto& p : c.providers) svc->AddHealthProvider(Fixed(p.State, p.Message));
    auto got = svc->RouterHealth(zv::Context::Background());
    EXPECT_EQ(got.State, c.want.State) << c.name;
    EXPECT_EQ(got.Message, c.want.Message) << c.name;
  }
}

TEST(RouterHealthDeathTest, EmptyProviderStopsTheProcess) {
  auto svc = NewService(nullptr);
  EXPECT_DEATH(svc->AddHealthProvider(nullptr), "Invalid health provider: nil");
}

class FakeReporter : public LocalServicesReporter {
 public:
  void CollectServiceHealthReport(const zv::Context&, const ReportCallbackFunc& report) override {
    for (const auto& [s, state, msg] : entries) report(*s, state, msg);
  }
  std::vector<std::tuple<dao::model::LocalServicePtr, sr::ServiceState, std::string>> entries;
};

dao::model::LocalServicePtr Service(const std::string& id, const std::string& node) {
  dao::model::RegisterServiceRequest r;
  r.set_service_id(id);
  r.set_node_id(node);
  return dao::model::NewLocalService(r);
}

TEST(LocalServicesHealth, OneEntryPerReportedServiceInReportOrder) {
  auto reporter = std::make_shared<FakeReporter>();
  auto svc = NewService(reporter);
  EXPECT_TRUE(svc->LocalServicesHealth(zv::Context::Background()).empty());

  reporter->entries = {{Service("zvmt@1", "n1"), sr::UNHEALTHY_PEER, "Service is healthy; there is at least one unhealthy service"},
                       {Service("zvev@2", "n1"), sr::UNHEALTHY, "UNKNOWN"}};
  auto got = svc->LocalServicesHealth(zv::Context::Background());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ServiceId, "zvmt@1");
  EXPECT_EQ(got[0].NodeId, "n1");
  EXPECT_EQ(got[0].Health.State, sr::UNHEALTHY_PEER);
  EXPECT_EQ(got[0].Health.Message, "Service is healthy; there is at least one unhealthy service");
  EXPECT_EQ(got[1].ServiceId, "zvev@2");
  EXPECT_EQ(got[1].Health.Message, "UNKNOWN");
}

}  // namespace
}  // namespace zv::router::service::health
