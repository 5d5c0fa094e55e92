// Three routers on one platform: the stand-in is node A's access service and
// repository server, which B and C reach through the topology; small echo
// services stand for the nodes' services. What one node serves is reached
// from the others, pinned or balanced; what dies is withdrawn without a
// hang; a dead service does not withdraw its node's healthy ones; a local
// instance that is down is stood in for by a healthy one on another node.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>

#include "testing/cluster/cluster.h"

namespace zv::testing::cluster {
namespace {

using namespace std::chrono_literals;
constexpr const char* kRouteTo = "X-Zorvik-Route-To";

class RoutingAcrossNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = std::make_unique<Cluster>(std::vector<std::pair<std::string, NodeOptions>>{
        {"node-a", {}}, {"node-b", {}}, {"node-c", {}}});
    c_->StartRouters();
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << c_->Logs();
  }
  Node& A() { return (*c_)[0]; }
  Node& B() { return (*c_)[1]; }
  Node& C() { return (*c_)[2]; }

  // The echo service's name in the answer to `path` on `node`'s internal
  // entry point; the status when it is not 200.
  static std::string Who(Node& node, const std::string& path, platform::http::Header h = {}) {
    auto a = node.Internal("GET", path, "", std::move(h));
    if (a.status != 200) return std::to_string(a.status);
    return a.headers.Get("X-Echo-Name");
  }

  // The record the stand-in's topology holds for `service_id` on `node_id`.
  std::optional<api::access::serviceregistry::ServiceInfo> Record(const std::string& service_id,
                                                                   const std::string& node_id) {
    const auto topology = c_->Standin().Topology();
    for (const auto& s : topology.services()) {
      if (s.service_id() == service_id && s.node_id() == node_id) return s;
    }
    return std::nullopt;
  }

  std::unique_ptr<Cluster> c_;
};

TEST_F(RoutingAcrossNodes, PinsBalancesAndWithdrawsWhatDies) {
  // A service on B only is reached from C as soon as C has read a topology
  // that holds it.
  B().StartEcho("only-b", "zvecho@only", "/only/.*");
  ASSERT_TRUE(proc::PollUntil([&] { return Record("zvecho@only", "node-b").has_value(); }, 20s));
  ASSERT_TRUE(proc::PollUntil([&] { return Who(C(), "/only/x") == "only-b"; }, 20s));

  // One service on A and B: pinned to either node, balanced over both
  // without the header; a node nobody knows answers 503 at once.
  A().StartEcho("pin-a", "zvecho@pin", "/pin/.*");
  auto& pin_b = B().StartEcho("pin-b", "zvecho@pin", "/pin/.*");
  ASSERT_TRUE(proc::PollUntil([&] { return Who(C(), "/pin/x", {{kRouteTo, "node-a"}}) == "pin-a"; }, 20s));
  ASSERT_TRUE(proc::PollUntil([&] { return Who(C(), "/pin/x", {{kRouteTo, "node-b"}}) == "pin-b"; }, 20s));
  std::set<std::string> seen;
  ASSERT_TRUE(proc::PollUntil(
      [&] {
        seen.insert(Who(C(), "/pin/x"));
        return seen.count("pin-a") && seen.count("pin-b");
      },
      20s))
      << "answered by: " << ::testing::PrintToString(seen);
  EXPECT_EQ(Who(C(), "/pin/x", {{kRouteTo, "node-z"}}), "503");
  // Pinned on a node that serves the path itself too.
  EXPECT_EQ(Who(A(), "/pin/x", {{kRouteTo, "node-b"}}), "pin-b");

  // B's instance killed: B's checks report it, C withdraws it; every
  // request meanwhile is answered (no hang), and then only A answers.
  ASSERT_TRUE(pin_b.Signal(SIGKILL));
  (void)pin_b.Wait();
  ASSERT_TRUE(proc::PollUntil([&] {
    auto r = Record("zvecho@pin", "node-b");
    return r && r->state() == api::access::serviceregistry::UNHEALTHY;
  }, 20s));
  ASSERT_TRUE(proc::PollUntil(
      [&] {
        const std::string who = Who(C(), "/pin/x", {{kRouteTo, "node-b"}});
        EXPECT_NE(who, "0") << "a request went unanswered";
        return who == "503";
      },
      20s));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Who(C(), "/pin/x"), "pin-a");

  // B's router killed: its heartbeats stop, its records go stale and C
  // withdraws what only B served, answering every request meanwhile.
  ASSERT_TRUE(B().router->Signal(SIGKILL));
  (void)B().router->Wait();
  ASSERT_TRUE(proc::PollUntil(
      [&] {
        const std::string who = Who(C(), "/only/x");
        EXPECT_NE(who, "0") << "a request went unanswered";
        return who == "404";
      },
      30s));
  EXPECT_EQ(Who(C(), "/pin/x"), "pin-a");
  EXPECT_EQ(C().Internal("GET", "/access/api/v1/system/ping").status, 200);
}

// A dead service of node A, of a type A does not require, leaves A's other
// services HEALTHY in the topology: B and C keep their routes to A's access
// service and their heartbeats through it go on.
TEST_F(RoutingAcrossNodes, ADeadServiceKeepsItsNodesOtherServicesRouted) {
  A().StartEcho("live-a", "zvecho@live", "/live/.*");
  // Services of B and C, so that their heartbeats name their routers.
  B().StartEcho("hb-b", "zvecho@hb", "/hb/.*");
  C().StartEcho("hb-c", "zvecho@hb", "/hb/.*");
  ASSERT_TRUE(proc::PollUntil([&] { return Who(C(), "/live/x") == "live-a"; }, 20s));
  // Registered with a health check nothing answers.
  api::router::registry::RegisterServiceRequest dead;
  dead.set_service_id("zvdead@a");
  dead.set_node_id("node-a");
  auto* ep = dead.add_endpoints();
  ep->set_port(proc::FreePort());
  ep->set_protocol(api::router::registry::HTTP1);
  ep->add_paths()->set_match("/dead/.*");
  dead.mutable_health_check_endpoint()->set_port(ep->port());
  dead.mutable_health_check_endpoint()->set_path("/ping");
  ASSERT_TRUE(A().Register(dead).ok());
  ASSERT_TRUE(proc::PollUntil([&] {
    auto r = Record("zvdead@a", "node-a");
    return r && r->state() == api::access::serviceregistry::UNHEALTHY;
  }, 20s));
  // Once B's routes were written from a topology with the dead service in
  // it (so left out), the rest of node A is still there.
  ASSERT_TRUE(proc::PollUntil([&] { return B().ExternalRoutes().find("live") != std::string::npos; }, 20s));
  const auto heartbeats_before = c_->Standin().Heartbeats().size();
  for (const auto& id : {c_->Standin().AccessServiceId(), std::string("zvecho@live")}) {
    auto r = Record(id, "node-a");
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(r->state(), api::access::serviceregistry::HEALTHY) << id;
  }
  EXPECT_EQ(B().ExternalRoutes().find("zvdead"), std::string::npos) << B().ExternalRoutes();
  EXPECT_NE(B().ExternalRoutes().find("access"), std::string::npos) << B().ExternalRoutes();
  EXPECT_EQ(B().Internal("GET", "/access/api/v1/system/ping").status, 200);
  EXPECT_EQ(Who(C(), "/live/x"), "live-a");
  EXPECT_EQ(Who(C(), "/dead/x"), "404");
  // Heartbeats of B and C reach the access service through A.
  ASSERT_TRUE(proc::PollUntil([&] {
    std::set<std::string> routers;
    const auto all = c_->Standin().Heartbeats();
    for (std::size_t i = heartbeats_before; i < all.size(); ++i) {
      for (const auto& s : all[i].services()) routers.insert(s.router_id());
    }
    return routers.count("node-b") && routers.count("node-c");
  }, 20s));
}

// The local instance found down by the router's own checks: requests to the
// router go to a healthy instance of the same service on another node until
// the local one is back.
TEST_F(RoutingAcrossNodes, ALocalInstanceThatIsDownIsStoodInForByAnotherNode) {
  int port_a = 0;
  auto* local = &A().StartEcho("svc-a", "zvecho@db", "/svc/.*", &port_a);
  B().StartEcho("svc-b", "zvecho@db", "/svc/.*");
  ASSERT_TRUE(proc::PollUntil([&] { return Record("zvecho@db", "node-b").has_value(); }, 20s));
  ASSERT_TRUE(proc::PollUntil([&] { return Who(A(), "/svc/x") == "svc-a"; }, 20s));
  ASSERT_TRUE(proc::PollUntil([&] { return Who(C(), "/svc/x", {{kRouteTo, "node-b"}}) == "svc-b"; }, 20s));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Who(A(), "/svc/x"), "svc-a");

  ASSERT_TRUE(local->Signal(SIGKILL));
  (void)local->Wait();
  ASSERT_TRUE(proc::PollUntil([&] { return Who(A(), "/svc/x") == "svc-b"; }, 20s)) << A().ExternalRoutes();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Who(A(), "/svc/x"), "svc-b");
  // Also on the external entry point, and for requests pinned to B.
  EXPECT_EQ(A().External("GET", "/svc/x").headers.Get("X-Echo-Name"), "svc-b");
  EXPECT_EQ(Who(C(), "/svc/x", {{kRouteTo, "node-b"}}), "svc-b");

  // Back on its port: the same registration is probed healthy again and the
  // local instance answers once more.
  local = &A().SpawnEcho("svc-a", port_a);
  ASSERT_TRUE(proc::PollUntil([&] { return Who(A(), "/svc/x") == "svc-a"; }, 20s)) << A().ExternalRoutes();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Who(A(), "/svc/x"), "svc-a");
}

}  // namespace
}  // namespace zv::testing::cluster
