#include "router/dao/model/externalservices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zv::router::dao::model {
namespace {

namespace sr = ::zv::api::access::serviceregistry;
using std::chrono::milliseconds;
using std::chrono::seconds;

const auto kNow = std::chrono::system_clock::time_point(milliseconds(1'700'000'000'000));

std::int64_t Ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::shared_ptr<const ServiceInfo> Record(const std::string& id, const std::string& node,
                                          std::vector<std::string> paths, sr::ServiceState state = sr::HEALTHY,
                                          std::int64_t last = Ms(kNow), int endpoints = 1) {
  auto r = std::make_shared<ServiceInfo>();
  r->set_service_id(id);
  r->set_node_id(node);
  r->set_ip("10.0.0.1");
  r->set_state(state);
  r->set_last_heartbeat(last);
  for (int e = 0; e < endpoints; ++e) {
    auto* ep = r->add_endpoints();
    ep->set_port(8082 + e);
    ep->set_secure(e > 0);
    for (const auto& p : paths) ep->add_paths(p + (e > 0 ? "second" : ""));
  }
  return r;
}

externalServicesBuilder Builder() {
  externalServicesBuilder b;
  b.WithHeartbeatStaleDuration(seconds(30)).WithClock([] { return kNow; });
  return b;
}

std::vector<std::string> Names(const ExternalServiceNodes& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->UniqueName);
  return out;
}

TEST(ExternalServicesTest, OneFreshHealthyRemoteNode) {
  auto got = Builder().Build(zv::Context::Background(), {Record("zvmt@a", "node1", {"/metadata/(.*)"})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->UniqueName, "zvmt_a");
  ASSERT_EQ(got[0]->PathToNodesMap.size(), 1u);
  const auto& nodes = got[0]->PathToNodesMap.at("/metadata/(.*)");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]->UniqueName, "zvmt_a-node1");
  EXPECT_EQ(nodes[0]->NodeId, "node1");
  EXPECT_EQ(nodes[0]->Ip, "10.0.0.1");
  EXPECT_EQ(nodes[0]->Port, 8082);
  EXPECT_FALSE(nodes[0]->HasLocalNode);
  EXPECT_FALSE(nodes.HasLocalNode());
}

TEST(ExternalServicesTest, LocalMarking) {
  const auto rec = Record("zvmt@a", "node1", {"/metadata/(.*)", "/other/(.*)"});
  struct Case {
    const char* name;
    externalServicesBuilder builder;
    bool want_metadata, want_other;
  };
  std::vector<Case> cases;
  cases.push_back({"same id registered here", Builder().WithLocalServiceIds({"zvmt@a"}), true, true});
  cases.push_back({"required type", Builder().WithRequiredServiceTypes({"zvmt"}), true, true});
  cases.push_back({"one local path", Builder().WithLocalServicePaths({"/other/(.*)"}), false, true});
  cases.push_back({"nothing local", Builder().WithLocalServiceIds({"zvmt@b"}), false, false});
  // A registered local instance that is down is no local node, whatever its
  // type: the remote instances stand in for it.
  cases.push_back({"required type, local instance down",
                   Builder().WithRequiredServiceTypes({"zvmt"}).WithDownLocalServiceIds({"zvmt@a"}), false, false});
  for (auto& c : cases) {
    auto got = c.builder.Build(zv::Context::Background(), {rec});
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]->PathToNodesMap.at("/metadata/(.*)").HasLocalNode(), c.want_metadata) << c.name;
    EXPECT_EQ(got[0]->PathToNodesMap.at("/other/(.*)").HasLocalNode(), c.want_other) << c.name;
  }
}

// A service whose local instance is down: marked so, and this router's own
// record of it (which a topology read between two heartbeats may still show
// HEALTHY) is left out, so its requests never come back to the instance that
// is down.
TEST(ExternalServicesTest, ALocalInstanceThatIsDownLeavesItsPathsToTheRemoteNodes) {
  auto mine = std::make_shared<ServiceInfo>(*Record("zvmt@a", "here", {"/metadata/(.*)"}));
  mine->set_router_id("here");
  auto remote = std::make_shared<ServiceInfo>(*Record("zvmt@a", "there", {"/metadata/(.*)"}));
  remote->set_router_id("there");
  auto other = std::make_shared<ServiceInfo>(*Record("zvev@a", "here", {"/event/(.*)"}));
  other->set_router_id("here");
  auto got = Builder()
                 .WithLocalNodeId("here")
                 .WithLocalServiceIds({"zvev@a"})
                 .WithDownLocalServiceIds({"zvmt@a"})
                 .Build(zv::Context::Background(), {mine, remote, other});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->UniqueName, "zvev_a");
  EXPECT_FALSE(got[0]->LocalDown);
  EXPECT_TRUE(got[0]->PathToNodesMap.at("/event/(.*)").HasLocalNode());
  EXPECT_EQ(got[1]->UniqueName, "zvmt_a");
  EXPECT_TRUE(got[1]->LocalDown);
  const auto& nodes = got[1]->PathToNodesMap.at("/metadata/(.*)");
  EXPECT_EQ(Names(nodes), std::vector<std::string>{"zvmt_a-there"});
  EXPECT_FALSE(nodes.HasLocalNode());
}

TEST(ExternalServicesTest, RecordsThatAreLeftOut) {
  struct Case {
    const char* name;
    std::shared_ptr<const ServiceInfo> record;
    bool kept;
  };
  const Case cases[] = {
      {"unhealthy", Record("zvmt@a", "n", {"/m"}, sr::UNHEALTHY), false},
      {"unhealthy peer", Record("zvmt@a", "n", {"/m"}, sr::UNHEALTHY_PEER), false},
      {"shutting down", Record("zvmt@a", "n", {"/m"}, sr::SHUTTING_DOWN), false},
      {"unspecified", Record("zvmt@a", "n", {"/m"}, sr::SERVICE_STATE_UNSPECIFIED), false},
      {"31 s old", Record("zvmt@a", "n", {"/m"}, sr::HEALTHY, Ms(kNow - seconds(31))), false},
      {"29 s old", Record("zvmt@a", "n", {"/m"}, sr::HEALTHY, Ms(kNow - seconds(29))), true},
      {"never heard of", Record("zvmt@a", "n", {"/m"}, sr::HEALTHY, 0), false},
      {"invalid id", Record("zv.mt@a", "n", {"/m"}), false},
      {"no paths", Record("zvmt@a", "n", {}), false},
      {"no endpoints", Record("zvmt@a", "n", {"/m"}, sr::HEALTHY, Ms(kNow), 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Builder().Build(zv::Context::Background(), {c.record}).size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(ExternalServicesTest, OnlyTheFirstEndpointCounts) {
  auto got = Builder().Build(zv::Context::Background(), {Record("zvmt@a", "n", {"/m"}, sr::HEALTHY, Ms(kNow), 2)});
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]->PathToNodesMap.size(), 1u);
  const auto& n = got[0]->PathToNodesMap.at("/m")[0];
  EXPECT_EQ(n->Port, 8082);
  EXPECT_FALSE(n->Secure);
}

TEST(ExternalServicesTest, SortedServicesAndNodes) {
  auto got = Builder().Build(zv::Context::Background(), {
                                                            Record("zvmt@b", "node2", {"/m"}),
                                                            Record("zvmt@b", "node10", {"/m", "/n"}),
                                                            Record("zvev@a", "node1", {"/e"}),
                                                        });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->UniqueName, "zvev_a");
  EXPECT_EQ(got[1]->UniqueName, "zvmt_b");
  EXPECT_THAT(Names(got[1]->PathToNodesMap.at("/m")), testing::ElementsAre("zvmt_b-node10", "zvmt_b-node2"));
  EXPECT_THAT(Names(got[1]->Nodes()), testing::ElementsAre("zvmt_b-node10", "zvmt_b-node2"));
  // Deterministic: the same input gives the same text.
  EXPECT_EQ(got.String(), Builder()
                              .Build(zv::Context::Background(), {
                                                                    Record("zvev@a", "node1", {"/e"}),
                                                                    Record("zvmt@b", "node10", {"/m", "/n"}),
                                                                    Record("zvmt@b", "node2", {"/m"}),
                                                                })
                              .String());
}

}  // namespace
}  // namespace zv::router::dao::model
