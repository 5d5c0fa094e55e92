#include "router/service/topology/externaltopology/externaltopology.h"

#include <gtest/gtest.h>

#include "platform/context/tasks.h"
#include "platform/http/server/server.h"
#include "platform/testing/sync.h"
#include "router/service/topology/localtopology/testing/fakes.h"

namespace zv::router::service::topology::externaltopology {
namespace {

namespace sr = ::zv::api::access::serviceregistry;
namespace model = dao::model;
using platform::testing::Eventually;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

client::access::ServiceInfo Record(const std::string& id, const std::string& node, int port,
                                   std::vector<std::string> paths, sr::ServiceState state = sr::HEALTHY,
                                   std::int64_t last_heartbeat = NowMs()) {
  client::access::ServiceInfo r;
  r.set_service_id(id);
  r.set_node_id(node);
  r.set_ip("127.0.0.1");
  r.set_state(state);
  r.set_last_heartbeat(last_heartbeat);
  r.set_router_id(node);
  auto* e = r.add_endpoints();
  e->set_port(port);
  e->set_secure(false);
  for (const auto& p : paths) e->add_paths(p);
  return r;
}

// Remote routers: one HTTP server counting pings, answering `status`.
class ExternalTopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = std::make_unique<platform::http::Server>(
        platform::http::ServerOptions{}, [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          if (r.Path() == "/router/api/v1/system/ping") ++pings_;
          w.WriteHeader(status_.load());
        });
    ASSERT_TRUE(remote_->Start());
    // Also the deadline of each ping: long enough for a loopback answer.
    config_.Router.Topology.External.Refresh.Interval = std::chrono::milliseconds(150);
    config_.Shared.Node.Id = "local";
    local_ = localtopology::NewHandler(config_, nullptr, utils::nodeinfo::NewHolder({"zvgw", "r1"}, "local"),
                                       routes_, access_, false, nullptr,
                                       {.checker = nullptr, .dao = std::make_shared<testfakes::FakeDao>()});
    handler_ = NewHandler(config_, routes_, access_, local_);
  }
  void TearDown() override {
    if (cancel_) cancel_();
    owner_->Join();  // the polling job ends before what it uses goes
    (void)remote_->Stop(std::chrono::seconds(2));
  }
  void Start() {
    auto [ctx, cancel] = zv::WithCancel(zv::WithTaskOwner(zv::Context::Background(), owner_));
    cancel_ = cancel;
    handler_->StartTopologyPolling(ctx, std::make_shared<testfakes::PlainHttp>());
  }
  void WaitReads(int n) {
    ASSERT_TRUE(Eventually([&] { return access_->TopologyReads() >= n; }));
  }
  int Writes() {
    std::lock_guard lock(routes_->mu);
    return routes_->external_writes;
  }
  model::ExternalServices LastModel() {
    std::lock_guard lock(routes_->mu);
    return routes_->external_models.back();
  }

  std::shared_ptr<zv::TaskOwner> owner_ = std::make_shared<zv::TaskOwner>();
  utils::configmodel::Config config_;
  std::shared_ptr<testfakes::FakeRoutes> routes_ = std::make_shared<testfakes::FakeRoutes>();
  std::shared_ptr<testfakes::FakeAccess> access_ = std::make_shared<testfakes::FakeAccess>();
  localtopology::HandlerPtr local_;
  HandlerPtr handler_;
  zv::CancelFunc cancel_;
  std::unique_ptr<platform::http::Server> remote_;
  std::atomic<int> pings_{0};
  std::atomic<int> status_{200};
};

TEST_F(ExternalTopologyTest, UnchangedTopologyWritesAndVerifiesOnce) {
  // Two services behind one remote router: one ping.
  access_->SetTopology({Record("zvmt@a", "remote", remote_->Port(), {"/metadata/(.*)"}),
                        Record("zvev@b", "remote", remote_->Port(), {"/event/(.*)"})});
  Start();
  WaitReads(1);
  ASSERT_TRUE(Eventually([&] { return pings_.load() == 1; })) << "pings: " << pings_.load() << " writes: " << Writes();
  // Only the heartbeat times move: same routes, no new ping.
  access_->SetTopology({Record("zvmt@a", "remote", remote_->Port(), {"/metadata/(.*)"}, sr::HEALTHY, NowMs() + 5),
                        Record("zvev@b", "remote", remote_->Port(), {"/event/(.*)"}, sr::HEALTHY, NowMs() + 5)});
  WaitReads(access_->TopologyReads() + 2);
  EXPECT_EQ(Writes(), 1);
  EXPECT_EQ(pings_.load(), 1);
  EXPECT_EQ(handler_->CachedGlobalTopology()->Services.size(), 2u);
}

TEST_F(ExternalTopologyTest, FailedReadKeepsRoutesAndCache) {
  access_->SetTopology({Record("zvmt@a", "remote", remote_->Port(), {"/metadata/(.*)"})});
  Start();
  ASSERT_TRUE(Eventually([&] { return Writes() == 1; }));
  access_->SetTopologyError(zv::Error("bad response status: 503 Service Unavailable"));
  WaitReads(access_->TopologyReads() + 2);
  EXPECT_EQ(Writes(), 1);
  ASSERT_EQ(handler_->CachedGlobalTopology()->Services.size(), 1u);
  // Recovery with the same topology writes nothing.
  access_->SetTopology({Record("zvmt@a", "remote", remote_->Port(), {"/metadata/(.*)"})});
  WaitReads(access_->TopologyReads() + 2);
  EXPECT_EQ(Writes(), 1);
  // An empty topology is a successful read: routes rewritten without remotes.
  access_->SetTopology({});
  ASSERT_TRUE(Eventually([&] { return Writes() == 2; }));
  EXPECT_TRUE(LastModel().empty());
  EXPECT_TRUE(handler_->CachedGlobalTopology()->Services.empty());
}

TEST_F(ExternalTopologyTest, ModelLeavesOutUnhealthyAndStaleNodesAndMarksLocalOnes) {
  ASSERT_TRUE(local_->AddService(zv::Context::Background(), testfakes::Service("zvmt@mine", "local", {"/metadata/(.*)"})));
  access_->SetTopology({
      Record("zvmt@mine", "local", 8082, {"/metadata/(.*)"}),
      Record("zvev@b", "remote", remote_->Port(), {"/event/(.*)"}),
      Record("zvrp@c", "sick", 9000, {"/replicator/(.*)"}, sr::UNHEALTHY),
      Record("zvqn@d", "old", 9001, {"/scan/(.*)"}, sr::HEALTHY, NowMs() - 3600'000),
  });
  Start();
  ASSERT_TRUE(Eventually([&] { return Writes() == 1; }));
  const auto built = LastModel();
  std::map<std::string, bool> local_by_node;
  for (const auto& s : built) {
    for (const auto& n : s->Nodes()) local_by_node[n->NodeId] = n->HasLocalNode;
  }
  EXPECT_EQ(local_by_node, (std::map<std::string, bool>{{"local", true}, {"remote", false}}));
  // The cache keeps the answer unfiltered.
  EXPECT_EQ(handler_->CachedGlobalTopology()->Services.size(), 4u);
}

// The local instance found down by the router's checks: the next refresh
// hands its paths to the healthy remote instance of the same id (never to
// this node's own record), and hands them back once it recovers.
TEST_F(ExternalTopologyTest, ALocalInstanceThatIsDownIsStoodInForUntilItRecovers) {
  auto mine = testfakes::Service("zvmt@db", "local", {"/metadata/(.*)"});
  ASSERT_TRUE(local_->AddService(zv::Context::Background(), mine));
  mine->SetState(sr::HEALTHY);
  access_->SetTopology({Record("zvmt@db", "local", 8082, {"/metadata/(.*)"}),
                        Record("zvmt@db", "remote", remote_->Port(), {"/metadata/(.*)"})});
  Start();
  ASSERT_TRUE(Eventually([&] { return Writes() == 1; }));
  ASSERT_EQ(LastModel().size(), 1u);
  EXPECT_FALSE(LastModel()[0]->LocalDown);
  EXPECT_TRUE(LastModel()[0]->PathToNodesMap.at("/metadata/(.*)").HasLocalNode());

  mine->SetState(sr::UNHEALTHY);
  ASSERT_TRUE(Eventually([&] { return Writes() == 2; }));
  auto down = LastModel();
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0]->LocalDown);
  const auto& nodes = down[0]->PathToNodesMap.at("/metadata/(.*)");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->NodeId, "remote");
  EXPECT_FALSE(nodes.HasLocalNode());

  mine->SetState(sr::HEALTHY);
  ASSERT_TRUE(Eventually([&] { return Writes() == 3; }));
  EXPECT_FALSE(LastModel()[0]->LocalDown);
  EXPECT_TRUE(LastModel()[0]->PathToNodesMap.at("/metadata/(.*)").HasLocalNode());
}

TEST_F(ExternalTopologyTest, FailingPingChangesNoRoute) {
  status_ = 503;
  access_->SetTopology({Record("zvev@b", "remote", remote_->Port(), {"/event/(.*)"})});
  Start();
  ASSERT_TRUE(Eventually([&] { return pings_.load() == 1; }));
  WaitReads(access_->TopologyReads() + 2);
  EXPECT_EQ(Writes(), 1);
}

TEST_F(ExternalTopologyTest, RouteWriteFailureIsRetriedAtTheNextRefresh) {
  routes_->fail_external = true;
  access_->SetTopology({Record("zvev@b", "remote", remote_->Port(), {"/event/(.*)"})});
  Start();
  WaitReads(2);
  EXPECT_EQ(pings_.load(), 0);
  {
    std::lock_guard lock(routes_->mu);
    routes_->fail_external = false;
  }
  ASSERT_TRUE(Eventually([&] { return Writes() == 1 && pings_.load() == 1; }));
}

TEST(UniqueExternalNodes, OneNodePerBaseUrlFirstNamesIt) {
  auto node = [](std::string id, std::string ip, int port, bool secure) {
    auto n = std::make_shared<model::externalServiceNode>();
    n->UniqueName = "x-" + id;
    n->NodeId = std::move(id);
    n->Ip = std::move(ip);
    n->Port = port;
    n->Secure = secure;
    return n;
  };
  auto s1 = std::make_shared<model::externalService>();
  s1->UniqueName = "a";
  s1->PathToNodesMap["/a"] = {node("n1", "10.0.0.1", 8082, false), node("n2", "10.0.0.2", 8082, true)};
  auto s2 = std::make_shared<model::externalService>();
  s2->UniqueName = "b";
  s2->PathToNodesMap["/b"] = {node("n3", "10.0.0.1", 8082, false), node("n4", "10.0.0.1", 8082, true)};
  auto nodes = uniqueExternalNodes({s1, s2});
  std::map<std::string, std::string> got;
  for (const auto& n : nodes) got[n.pingUrl()] = n.nodeId;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"http://10.0.0.1:8082/router/api/v1/system/ping", "n1"},
                     {"https://10.0.0.2:8082/router/api/v1/system/ping", "n2"},
                     {"https://10.0.0.1:8082/router/api/v1/system/ping", "n4"},
                 }));
}

}  // namespace
}  // namespace zv::router::service::topology::externaltopology
