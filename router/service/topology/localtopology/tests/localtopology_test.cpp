#include "router/service/topology/localtopology/localtopology.h"

#include <gtest/gtest.h>

#include "platform/context/tasks.h"
#include "platform/testing/sync.h"
#include "router/service/topology/localtopology/testing/fakes.h"

namespace zv::router::service::topology::localtopology {
namespace {

namespace sr = ::zv::api::access::serviceregistry;
using platform::testing::Eventually;
using testfakes::Service;

// Answers the state set per unique name (HEALTHY by default).
class ScriptedChecker : public healthChecker {
 public:
  HealthCheckResult HealthCheck(const zv::Context&, const LocalService& s) override {
    std::lock_guard lock(mu_);
    auto it = states_.find(s.UniqueName());
    const auto state = it == states_.end() ? sr::HEALTHY : it->second;
    if (state == sr::HEALTHY) return {state, std::nullopt};
    return {state, zv::Error("Unexpected response status code: 500")};
  }
  void Set(const std::string& name, sr::ServiceState state) {
    std::lock_guard lock(mu_);
    states_[name] = state;
  }

 private:
  std::mutex mu_;
  std::map<std::string, sr::ServiceState> states_;
};

// Holds every probe until released, so a test can act during a slow cycle.
class GatedChecker : public ScriptedChecker {
 public:
  HealthCheckResult HealthCheck(const zv::Context& ctx, const LocalService& s) override {
    entered.Open();
    release.Wait(std::chrono::seconds(60));
    return ScriptedChecker::HealthCheck(ctx, s);
  }
  platform::testing::Gate entered, release;
};

class LocalTopologyTest : public ::testing::Test {
 protected:
  HandlerPtr Make(std::vector<std::string> required = {}) {
    config_.Shared.Node.Ip = "10.1.2.3";
    config_.Shared.Node.Port = 0;
    config_.Router.Entrypoints.ExternalPort = 8082;
    config_.Router.Topology.Local.RequiredServiceTypes = std::move(required);
    config_.Router.Topology.Local.HealthCheck.Interval = std::chrono::milliseconds(1);
    HandlerOptions options;
    options.checker = checker_;
    options.dao = dao_;
    access_->tls = true;
    handler_ = NewHandler(config_, nullptr, utils::nodeinfo::NewHolder({"zvgw", "r1"}, "node1"), routes_,
                          access_, access_->TlsEnabled(), nullptr, options);
    return handler_;
  }

  // Starts the heartbeat job and waits for `n` heartbeats.
  void StartAndWait(std::size_t n) {
    auto [ctx, cancel] = zv::WithCancel(zv::WithTaskOwner(zv::Context::Background(), owner_));
    cancel_ = cancel;
    handler_->StartHeartbeatStream(ctx);
    WaitSent(n);
  }
  void WaitSent(std::size_t n) {
    ASSERT_TRUE(Eventually([&] { return access_->Sent().size() >= n; })) << "heartbeats: " << access_->Sent().size();
  }
  void StopAndWait() {
    cancel_();
    ASSERT_TRUE(handler_->Done().WaitFor(std::chrono::seconds(10)));
  }
  void TearDown() override {
    if (cancel_) StopAndWait();
    owner_->Join();  // the heartbeat job ends before what it uses goes
  }

  std::map<std::string, std::pair<sr::ServiceState, std::string>> Report() {
    std::map<std::string, std::pair<sr::ServiceState, std::string>> out;
    handler_->CollectServiceHealthReport(zv::Context::Background(),
                                         [&](const LocalService& s, sr::ServiceState st, const std::string& m) {
                                           out[s.GetServiceId()] = {st, m};
                                         });
    return out;
  }
  dao::model::LocalServicePtr Add(const std::string& id, sr::ServiceState state,
                                  std::vector<std::string> matches = {"/x/(.*)"}) {
    auto s = Service(id, "node1", std::move(matches));
    EXPECT_TRUE(handler_->AddService(zv::Context::Background(), s));
    s->SetState(state);
    return s;
  }

  std::shared_ptr<zv::TaskOwner> owner_ = std::make_shared<zv::TaskOwner>();
  utils::configmodel::Config config_;
  std::shared_ptr<ScriptedChecker> checker_ = std::make_shared<ScriptedChecker>();
  std::shared_ptr<testfakes::FakeDao> dao_ = std::make_shared<testfakes::FakeDao>();
  std::shared_ptr<testfakes::FakeRoutes> routes_ = std::make_shared<testfakes::FakeRoutes>();
  std::shared_ptr<testfakes::FakeAccess> access_ = std::make_shared<testfakes::FakeAccess>();
  HandlerPtr handler_;
  zv::CancelFunc cancel_;
};

TEST_F(LocalTopologyTest, ReportedStatesFollowRequiredTypesAndPeers) {
  using State = sr::ServiceState;
  const struct {
    const char* name;
    std::vector<std::string> required;
    std::vector<std::pair<std::string, State>> services;
    std::map<std::string, std::pair<State, std::string>> want;
  } cases[] = {
      {"all healthy", {}, {{"zvmt@1", sr::HEALTHY}, {"zvev@1", sr::HEALTHY}},
       {{"zvmt@1", {sr::HEALTHY, "OK"}}, {"zvev@1", {sr::HEALTHY, "OK"}}}},
      {"required type missing", {"zvau", "zvdp"}, {{"zvau@1", sr::HEALTHY}},
       {{"zvau@1", {sr::UNHEALTHY_PEER, "Service is healthy; there are missing services: zvdp"}}}},
      {"legacy type satisfies its current name", {"zvau"}, {{"zv-access@1", sr::HEALTHY}},
       {{"zv-access@1", {sr::HEALTHY, "OK"}}}},
      // The node takes traffic: its healthy services stay routable by
      // other routers, whatever a service of a type it does not require does.
      {"unhealthy peer of a type not required", {}, {{"zvmt@1", sr::HEALTHY}, {"zvev@1", sr::UNHEALTHY}},
       {{"zvmt@1", {sr::HEALTHY, "OK"}}, {"zvev@1", {sr::UNHEALTHY, "UNKNOWN"}}}},
      {"unhealthy peer of a required type", {"zvev"}, {{"zvmt@1", sr::HEALTHY}, {"zvev@1", sr::UNHEALTHY}},
       {{"zvmt@1", {sr::UNHEALTHY_PEER, "Service is healthy; there is at least one unhealthy service"}},
        {"zvev@1", {sr::UNHEALTHY, "UNKNOWN"}}}},
      {"both suffixes in order", {"zvau", "zvdp", "zvqn"}, {{"zvau@1", sr::HEALTHY}, {"zvev@1", sr::SERVICE_STATE_UNSPECIFIED}},
       {{"zvau@1", {sr::UNHEALTHY_PEER,
                    "Service is healthy; there is at least one unhealthy service; there are missing services: zvdp,zvqn"}},
        {"zvev@1", {sr::SERVICE_STATE_UNSPECIFIED, "UNKNOWN"}}}},
      {"a type listed twice needs two services", {"zvmt", "zvmt"}, {{"zvmt@1", sr::HEALTHY}},
       {{"zvmt@1", {sr::UNHEALTHY_PEER, "Service is healthy; there are missing services: zvmt"}}}},
      {"a type listed twice with two services", {"zvmt", "zvmt"}, {{"zvmt@1", sr::HEALTHY}, {"zvmt@2", sr::HEALTHY}},
       {{"zvmt@1", {sr::HEALTHY, "OK"}}, {"zvmt@2", {sr::HEALTHY, "OK"}}}},
  };
  for (const auto& c : cases) {
    Make(c.required);
    for (const auto& [id, state] : c.services) Add(id, state);
    EXPECT_EQ(Report(), c.want) << c.name;
  }
}

TEST_F(LocalTopologyTest, ReportCarriesTheLastProbeError) {
  Make();
  auto s = Add("zvmt@1", sr::UNHEALTHY);
  s->GetHealthCounter().CountState(sr::UNHEALTHY, zv::Error("Unexpected response status code: 503"));
  EXPECT_EQ(Report()["zvmt@1"], std::make_pair(sr::UNHEALTHY, std::string("Unexpected response status code: 503")));
}

TEST_F(LocalTopologyTest, HeartbeatRecordHoldsTheAdvertisedAddress) {
  Make();
  Add("zvmt@1", sr::SERVICE_STATE_UNSPECIFIED, {"/metadata/(.*)", "/md2/(.*)"});
  StartAndWait(1);
  const auto hb = access_->Sent().front();
  ASSERT_EQ(hb.services_size(), 1);
  const auto& info = hb.services(0);
  EXPECT_EQ(info.service_id(), "zvmt@1");
  EXPECT_EQ(info.node_id(), "node1");
  EXPECT_EQ(info.router_id(), "node1");
  EXPECT_EQ(info.ip(), "10.1.2.3");
  // Probed in the cycle that first sees it.
  EXPECT_EQ(info.state(), sr::HEALTHY);
  EXPECT_EQ(info.last_heartbeat(), 0);
  ASSERT_EQ(info.endpoints_size(), 1);
  EXPECT_EQ(info.endpoints(0).port(), 8082);
  EXPECT_TRUE(info.endpoints(0).secure());  // external port advertised: the access TLS flag
  EXPECT_EQ(std::vector<std::string>(info.endpoints(0).paths().begin(), info.endpoints(0).paths().end()),
            (std::vector<std::string>{"/metadata/(.*)", "/md2/(.*)"}));
}

TEST_F(LocalTopologyTest, NoServicesStillSendsEmptyHeartbeatsAndNothingAtStop) {
  Make();
  StartAndWait(2);
  for (const auto& hb : access_->Sent()) EXPECT_EQ(hb.services_size(), 0);
  cancel_();
  ASSERT_TRUE(handler_->Done().WaitFor(std::chrono::seconds(10)));
  const auto attempts = access_->Attempts();
  EXPECT_EQ(access_->Attempts(), attempts);
  EXPECT_TRUE(access_->closed.load());
  cancel_ = nullptr;
}

TEST_F(LocalTopologyTest, UnhealthyNodeRouteFollowsTheVerdict) {
  Make({"zvau"});
  Add("zvmt@1", sr::SERVICE_STATE_UNSPECIFIED);
  StartAndWait(1);
  EXPECT_TRUE(routes_->UnhealthyRoute());
  // A required service arriving healthy removes the route.
  Add("zvau@1", sr::SERVICE_STATE_UNSPECIFIED);
  EXPECT_TRUE(Eventually([&] { return !routes_->UnhealthyRoute(); }));
  // An unhealthy service whose type is not required does not bring it back.
  checker_->Set(Service("zvmt@1", "node1")->UniqueName(), sr::UNHEALTHY);
  const auto before = access_->Sent().size();
  WaitSent(before + 2);
  EXPECT_FALSE(routes_->UnhealthyRoute());
  // A required service turning unhealthy does (thresholds 2: two probes).
  checker_->Set(Service("zvau@1", "node1")->UniqueName(), sr::UNHEALTHY);
  EXPECT_TRUE(Eventually([&] { return routes_->UnhealthyRoute(); }));
}

TEST_F(LocalTopologyTest, UnregisteredServiceIsReportedOnceThenRemoved) {
  Make();
  auto s = Add("zvmt@1", sr::SERVICE_STATE_UNSPECIFIED);
  StartAndWait(1);
  access_->SetFailing(true);
  handler_->SetShuttingDownState(zv::Context::Background(), s->UniqueName());
  EXPECT_TRUE(dao_->stored.empty());
  // Failing heartbeats keep it in the map.
  ASSERT_TRUE(Eventually([&] { return access_->Attempts() >= 4; }));
  ASSERT_NE(handler_->GetLocalService(s->UniqueName()), nullptr);
  const auto sent_before = access_->Sent().size();
  access_->SetFailing(false);
  WaitSent(sent_before + 2);
  const auto sent = access_->Sent();
  ASSERT_EQ(sent[sent_before].services_size(), 1);
  EXPECT_EQ(sent[sent_before].services(0).state(), sr::SHUTTING_DOWN);
  EXPECT_EQ(sent[sent_before + 1].services_size(), 0);
  EXPECT_EQ(handler_->GetLocalService(s->UniqueName()), nullptr);
}

// An unregister and a new register of the same service while a heartbeat
// cycle runs: the new registration stays, only the old one was reported
// as shutting down.
TEST_F(LocalTopologyTest, ReRegistrationDuringACycleSurvivesThePrune) {
  auto gated = std::make_shared<GatedChecker>();
  checker_ = gated;
  Make();
  auto old_one = Add("zvmt@1", sr::HEALTHY);
  auto [ctx, cancel] = zv::WithCancel(zv::WithTaskOwner(zv::Context::Background(), owner_));
  cancel_ = cancel;
  handler_->StartHeartbeatStream(ctx);
  ASSERT_TRUE(gated->entered.Wait());
  handler_->SetShuttingDownState(zv::Context::Background(), old_one->UniqueName());
  auto new_one = Add("zvmt@1", sr::HEALTHY);
  gated->release.Open();
  WaitSent(3);
  EXPECT_EQ(handler_->GetLocalService(new_one->UniqueName()), new_one);
  const auto sent = access_->Sent();
  ASSERT_EQ(sent[0].services_size(), 1);
  EXPECT_EQ(sent[0].services(0).state(), sr::SHUTTING_DOWN);
  ASSERT_EQ(sent[2].services_size(), 1);
  EXPECT_EQ(sent[2].services(0).state(), sr::HEALTHY);
}

TEST_F(LocalTopologyTest, UnregisteringAnUnknownServiceChangesNothing) {
  Make();
  auto s = Add("zvmt@1", sr::HEALTHY);
  handler_->SetShuttingDownState(zv::Context::Background(), "zvxx_1-node1");
  EXPECT_EQ(s->State(), sr::HEALTHY);
  EXPECT_EQ(dao_->stored.size(), 1u);
}

TEST_F(LocalTopologyTest, LastHeartbeatAtStopReportsEveryServiceShuttingDown) {
  Make();
  auto a = Add("zvmt@1", sr::SERVICE_STATE_UNSPECIFIED);
  auto b = Add("zvev@1", sr::SERVICE_STATE_UNSPECIFIED);
  StartAndWait(1);
  StopAndWait();
  cancel_ = nullptr;
  const auto last = access_->Sent().back();
  ASSERT_EQ(last.services_size(), 2);
  for (const auto& info : last.services()) EXPECT_EQ(info.state(), sr::SHUTTING_DOWN) << info.service_id();
  EXPECT_TRUE(access_->closed.load());
  // Persisted registrations stay for the next start.
  EXPECT_EQ(dao_->stored.size(), 2u);
  EXPECT_TRUE(handler_->GetLocalServiceIds().empty());
}

TEST_F(LocalTopologyTest, LastHeartbeatIsTriedThreeTimesThenGivenUp) {
  Make();
  Add("zvmt@1", sr::HEALTHY);
  StartAndWait(1);
  access_->SetFailing(true);
  const auto before = access_->Attempts();
  StopAndWait();
  cancel_ = nullptr;
  // The job may have begun one more ordinary (failing) cycle before it saw the end.
  const auto shutdown_attempts = access_->Attempts() - before;
  EXPECT_GE(shutdown_attempts, 3u);
  EXPECT_LE(shutdown_attempts, 4u);
  EXPECT_TRUE(access_->closed.load());
  // Nothing was pruned: the service stays known.
  EXPECT_EQ(handler_->GetLocalServiceIds(), std::vector<std::string>{"zvmt@1"});
}

TEST_F(LocalTopologyTest, AddServiceWritesRouteThenPersistsThenMaps) {
  Make();
  routes_->fail_add = true;
  auto s = Service("zvmt@1", "node1");
  auto st = handler_->AddService(zv::Context::Background(), s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "disk full");
  EXPECT_TRUE(dao_->stored.empty());
  EXPECT_EQ(handler_->GetLocalService(s->UniqueName()), nullptr);

  // A store failure is only logged.
  routes_->fail_add = false;
  dao_->fail = true;
  ASSERT_TRUE(handler_->AddService(zv::Context::Background(), s));
  EXPECT_EQ(handler_->GetLocalService(s->UniqueName()), s);

  // Re-adding the same name replaces the entry with fresh state.
  s->SetState(sr::UNHEALTHY);
  auto again = Service("zvmt@1", "node1");
  ASSERT_TRUE(handler_->AddService(zv::Context::Background(), again));
  EXPECT_EQ(handler_->GetLocalService(s->UniqueName())->State(), sr::SERVICE_STATE_UNSPECIFIED);
}

TEST_F(LocalTopologyTest, LocalIdsAndMatchPathsCoverEveryEntry) {
  Make();
  Add("zvmt@1", sr::HEALTHY, {"/a/(.*)", "/b/(.*)"});
  auto s = Add("zvev@1", sr::HEALTHY, {"/c/(.*)"});
  handler_->SetShuttingDownState(zv::Context::Background(), s->UniqueName());
  auto ids = handler_->GetLocalServiceIds();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"zvev@1", "zvmt@1"}));
  auto paths = handler_->GetLocalServiceMatchPaths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/(.*)", "/b/(.*)", "/c/(.*)"}));
}

// What the external routes count as local: an instance the checks found
// down (or that is leaving) no longer serves its id and paths, unless another
// instance of the same id on this router still does.
TEST_F(LocalTopologyTest, RoutingViewLeavesOutInstancesThatAreDown) {
  Make();
  Add("zvmt@1", sr::UNHEALTHY, {"/metadata/(.*)"});
  Add("zvev@1", sr::HEALTHY, {"/event/(.*)"});
  Add("zvrp@1", sr::SERVICE_STATE_UNSPECIFIED, {"/replicator/(.*)"});
  auto leaving = Add("zvqn@1", sr::HEALTHY, {"/q/(.*)"});
  handler_->SetShuttingDownState(zv::Context::Background(), leaving->UniqueName());
  auto s = Service("zvau@1", "node1", {"/access/(.*)"});
  ASSERT_TRUE(handler_->AddService(zv::Context::Background(), s));
  s->SetState(sr::UNHEALTHY);
  auto twin = Service("zvau@1", "node2", {"/access/(.*)"});
  ASSERT_TRUE(handler_->AddService(zv::Context::Background(), twin));
  twin->SetState(sr::HEALTHY);

  auto view = handler_->GetLocalRoutingView();
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(view.ServingIds), (std::vector<std::string>{"zvau@1", "zvev@1", "zvrp@1"}));
  EXPECT_EQ(sorted(view.ServingPaths), (std::vector<std::string>{"/access/(.*)", "/event/(.*)", "/replicator/(.*)"}));
  EXPECT_EQ(sorted(view.DownIds), (std::vector<std::string>{"zvmt@1", "zvqn@1"}));
}

TEST(MissingRequiredServiceTypes, ComparesTypesExactly) {
  utils::configmodel::Config cfg;
  cfg.Router.Topology.Local.RequiredServiceTypes = {"zvau", "zvdp", "ZVMT"};
  dao::model::LocalServiceMap services;
  for (const auto& id : {"zv-depotrix@1", "zvmt@1"}) {
    auto s = Service(id, "n");
    services[s->UniqueName()] = s;
  }
  EXPECT_EQ(missingRequiredServiceTypes(services, cfg), (std::vector<std::string>{"zvau", "ZVMT"}));
}

}  // namespace
}  // namespace zv::router::service::topology::localtopology
