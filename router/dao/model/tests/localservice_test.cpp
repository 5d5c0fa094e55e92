#include "router/dao/model/localservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace zv::router::dao::model {
namespace {

namespace reg = ::zv::api::router::registry;
namespace sr = ::zv::api::access::serviceregistry;

RegisterServiceRequest Registration(const std::string& id, const std::string& node, int endpoints, int paths) {
  RegisterServiceRequest r;
  r.set_service_id(id);
  r.set_node_id(node);
  for (int e = 0; e < endpoints; ++e) {
    auto* ep = r.add_endpoints();
    ep->set_port(8000 + e);
    ep->set_protocol(reg::HTTP1);
    for (int p = 0; p < paths; ++p) {
      auto* path = ep->add_paths();
      path->set_match("/e" + std::to_string(e) + "p" + std::to_string(p) + "/(.*)");
      path->set_replace("/$1");
    }
  }
  return r;
}

TEST(ServiceNodeUniqueNameTest, ReplacesEveryCharacterOutsideTheClass) {
  struct Case {
    std::string service_id, node_id, want;
  };
  const Case cases[] = {
      {"zvmt@abc", "node.1", "zvmt_abc-node_1"},
      {"zvev@abc", "n:1", "zvev_abc-n_1"},
      {"zvev@abc", "", "zvev_abc-"},
      {"a-b_c@d", "N-1_x", "a-b_c_d-N-1_x"},
      // One "_" per character, not per byte.
      {"zv@é", "ü", "zv__-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceNodeUniqueName(c.service_id, c.node_id), c.want) << c.service_id << " " << c.node_id;
  }
}

TEST(LocalServiceTest, NewServiceStartsFresh) {
  auto s = NewLocalService(Registration("zvmt@abc", "node.1", 1, 1));
  EXPECT_EQ(s->UniqueName(), "zvmt_abc-node_1");
  EXPECT_EQ(s->State(), sr::SERVICE_STATE_UNSPECIFIED);
  EXPECT_EQ(s->HostName(), "localhost");
  EXPECT_EQ(s->GetHealthCounter().HealthyCount(), 0);
  // Each service has its own counter.
  auto other = NewLocalService(Registration("zvmt@abc", "node.1", 1, 1));
  s->GetHealthCounter().CountState(sr::HEALTHY, std::nullopt);
  EXPECT_EQ(other->GetHealthCounter().HealthyCount(), 0);
}

TEST(LocalServiceTest, ToServiceInfoCarriesEveryMatchInOrderOnTheAdvertisedPort) {
  utils::configmodel::Config cfg;
  cfg.Shared.Node.Ip = "10.0.0.7";
  cfg.Router.Entrypoints.ExternalPort = 8082;

  struct Case {
    int endpoints, paths;
    std::int64_t node_port;
    int want_port;
    std::vector<std::string> want_paths;
  };
  const Case cases[] = {
      {0, 0, 0, 8082, {}},
      {3, 2, -1, 8082, {"/e0p0/(.*)", "/e0p1/(.*)", "/e1p0/(.*)", "/e1p1/(.*)", "/e2p0/(.*)", "/e2p1/(.*)"}},
      {1, 1, 443, 443, {"/e0p0/(.*)"}},
  };
  for (const auto& c : cases) {
    cfg.Shared.Node.Port = c.node_port;
    auto s = NewLocalService(Registration("zvmt@abc", "node1", c.endpoints, c.paths));
    s->SetState(sr::UNHEALTHY);
    const ServiceInfo info = s->ToServiceInfo(cfg, "router-node", true);
    EXPECT_EQ(info.service_id(), "zvmt@abc");
    EXPECT_EQ(info.node_id(), "node1");
    EXPECT_EQ(info.ip(), "10.0.0.7");
    EXPECT_EQ(info.router_id(), "router-node");
    EXPECT_EQ(info.state(), sr::UNHEALTHY);
    EXPECT_EQ(info.last_heartbeat(), 0);
    ASSERT_EQ(info.endpoints_size(), 1);
    EXPECT_EQ(info.endpoints(0).port(), c.want_port);
    EXPECT_TRUE(info.endpoints(0).secure());
    EXPECT_THAT(std::vector<std::string>(info.endpoints(0).paths().begin(), info.endpoints(0).paths().end()),
                testing::ElementsAreArray(c.want_paths));
  }
}

TEST(HealthCounterTest, HealthyResetsUnhealthyRunAndError) {
  HealthCounter c;
  for (int i = 0; i < 3; ++i) c.CountState(sr::UNHEALTHY, zv::Error("probe failed"));
  EXPECT_EQ(c.UnhealthyCount(), 3);
  ASSERT_TRUE(c.LastError().has_value());
  EXPECT_EQ(c.LastError()->Text(), "probe failed");
  c.CountState(sr::HEALTHY, std::nullopt);
  EXPECT_EQ(c.HealthyCount(), 1);
  EXPECT_EQ(c.UnhealthyCount(), 0);
  EXPECT_FALSE(c.LastError().has_value());
  // Shutting down counts as not healthy.
  c.CountState(sr::SHUTTING_DOWN, std::nullopt);
  EXPECT_EQ(c.HealthyCount(), 0);
  EXPECT_EQ(c.UnhealthyCount(), 1);
}

TEST(SafeLocalServiceMapTest, PutReplacesGetDeleteAndCopyIsolation) {
  SafeLocalServiceMap m;
  auto first = NewLocalService(Registration("zvmt@abc", "n", 1, 1));
  auto second = NewLocalService(Registration("zvmt@abc", "n", 2, 1));
  auto other = NewLocalService(Registration("zvev@abc", "n", 1, 1));
  m.Put({first, other});
  m.Put({second});
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(m.Get("zvmt_abc-n"), second);
  EXPECT_EQ(m.Get("absent"), nullptr);

  auto copy = m.CopyCurrent();
  m.Delete({"zvev_abc-n", "absent"});
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(copy.size(), 2u);
  // The services are shared: a state change shows through the copy.
  second->SetState(sr::HEALTHY);
  EXPECT_EQ(copy.at("zvmt_abc-n")->State(), sr::HEALTHY);

  int seen = 0;
  m.ForEach([&](const LocalServicePtr&) { ++seen; });
  EXPECT_EQ(seen, 1);
}

TEST(DoneChannelHolderTest, ClosesOnceFromManyThreads) {
  DoneChannelHolder h;
  EXPECT_FALSE(h.Done().Done());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { h.CloseDoneChannel(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(h.Done().Done());
  h.CloseDoneChannel();
  h.Done().Wait();
}

}  // namespace
}  // namespace zv::router::dao::model
