// The trackers of three replicators on one platform configuration: one
// leader at every simultaneous start, a killed leader replaced on the next
// forwarded call, followers that follow the entry, peers registered through
// a follower known to the leader. The stand-in stands for the routers'
// internal entry points here (it answers the registry).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "p2p/tracker/application/testing/peer_client.h"
#include "testing/cluster/cluster.h"

namespace zv::testing::cluster {
namespace {

using namespace std::chrono_literals;
namespace peer = zv::p2p::tracker::testpeer;

std::vector<std::pair<std::string, NodeOptions>> Trackers(int n) {
  NodeOptions without_router;
  without_router.router = false;
  std::vector<std::pair<std::string, NodeOptions>> out;
  for (int i = 0; i < n; ++i) out.push_back({"node-" + std::string(1, char('a' + i)), without_router});
  return out;
}

// The nodes whose trackers act as leader now, by their logs.
std::vector<std::string> Leaders(Cluster& c, const std::vector<std::size_t>& alive) {
  std::vector<std::string> out;
  for (auto i : alive) {
    if (ActsAsLeader(c[i].ServiceLog("tracker")).value_or(false)) out.push_back(c[i].Id());
  }
  return out;
}

// Whether every tracker has taken a role.
bool AllSwitched(Cluster& c, const std::vector<std::size_t>& alive) {
  for (auto i : alive) {
    if (!ActsAsLeader(c[i].ServiceLog("tracker"))) return false;
  }
  return true;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string JoinKey(Node& node, const std::string& admin) {
  auto a = node.Replicator("GET", "/api/v3/p2p/tracker/join", admin);
  EXPECT_EQ(a.status, 200) << a.body;
  return a.Json().is_object() ? a.Json().value("join_key", "") : "";
}

// Ten starts of three trackers at once on a fresh platform configuration:
// every round ends with exactly one leader, the one the entry names, and no
// other tracker led at any moment of the round.
TEST(TrackerLeadership, ThreeTrackersStartedTogetherElectOneLeader) {
  const std::vector<std::size_t> all = {0, 1, 2};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Cluster c(Trackers(3));
    for (auto i : all) c[i].SpawnReplicator();
    for (auto i : all) ASSERT_TRUE(c[i].replicator->WaitForPort(c[i].Port().replicator, 120s)) << c.Logs();
    ASSERT_TRUE(proc::PollUntil([&] { return AllSwitched(c, all); })) << c.Logs();
    const auto leaders = Leaders(c, all);
    ASSERT_EQ(leaders.size(), 1u) << c.Logs();
    std::size_t leader = 0;
    for (auto i : all) {
      const std::string log = c[i].ServiceLog("tracker");
      if (c[i].Id() == leaders[0]) {
        leader = i;
        EXPECT_EQ(Count(log, "Toggle leader triggered with leader = false"), 0u) << log;
      } else {
        EXPECT_EQ(Count(log, "Toggle leader triggered with leader = true"), 0u) << log;
      }
    }
    EXPECT_EQ(c.LeaderAddress(), c[leader].TrackerAddress());
  }
}

// A peer registered through a follower is listed by the leader; the leader
// killed with SIGKILL is replaced on the next forwarded call, by the
// follower that made it, within that call's retries; the other follower
// follows the new leader from the entry, with no call of its own failing.
TEST(TrackerLeadership, AKilledLeaderIsReplacedOnTheNextForwardedCall) {
  Cluster c(Trackers(3));
  c[0].StartReplicator();
  ASSERT_TRUE(proc::PollUntil([&] { return c.LeaderAddress() == c[0].TrackerAddress(); })) << c.Logs();
  c[1].StartReplicator();
  c[2].StartReplicator();
  ASSERT_TRUE(proc::PollUntil([&] { return AllSwitched(c, {0, 1, 2}); })) << c.Logs();
  ASSERT_EQ(Leaders(c, {0, 1, 2}), std::vector<std::string>{"node-a"}) << c.Logs();

  const std::string admin = c.AdminToken(c.ReplicatorServiceId());
  const std::string key = JoinKey(c[1], admin);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(JoinKey(c[0], admin), key);
  auto via_b = peer::Tls(c.Standin(), c[1].TrackerAddress());
  ASSERT_TRUE(via_b);
  const std::string url = "127.0.0.1:9991";
  const std::string token = peer::Join(via_b, key, url);
  ASSERT_FALSE(token.empty());
  auto st = peer::Register(via_b, token, url);
  ASSERT_TRUE(st.ok()) << st.error_message() << c.Logs();
  auto listed = c[0].Replicator("GET", "/api/v3/p2p/tracker/peers", admin);
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(url), std::string::npos) << listed.body;

  ASSERT_TRUE(c[0].replicator->Signal(SIGKILL));
  ASSERT_TRUE(c[0].replicator->Wait());
  // The call after the kill fails once its two attempts have (4 s of
  // waits); its report has the follower take the position before it returns.
  const auto before = std::chrono::steady_clock::now();
  st = peer::Register(via_b, token, url);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  ASSERT_TRUE(proc::PollUntil([&] { return c.LeaderAddress() == c[1].TrackerAddress(); }, 10s))
      << "after " << std::chrono::duration<double>(took).count() << " s: " << c.Logs();
  ASSERT_TRUE(proc::PollUntil([&] { return peer::Register(via_b, token, url).ok(); }, 30s)) << c.Logs();
  ASSERT_TRUE(proc::PollUntil([&] { return Leaders(c, {1, 2}) == std::vector<std::string>{"node-b"}; }, 30s))
      << c.Logs();
  // node-c followed the entry at its own check, its calls untouched.
  const std::string c_log = c[2].ServiceLog("tracker");
  ASSERT_TRUE(proc::PollUntil(
      [&] {
        return c[2].ServiceLog("tracker").find("Leader entry names " + c[1].TrackerAddress()) != std::string::npos;
      },
      30s))
      << c_log;
  EXPECT_EQ(c[2].ServiceLog("tracker").find("Leader failed to respond"), std::string::npos);
  // The new leader lists the peer once it registered again.
  listed = c[1].Replicator("GET", "/api/v3/p2p/tracker/peers", admin);
  EXPECT_NE(listed.body.find(url), std::string::npos) << listed.body;
  // A peer registered through the other follower is the new leader's too.
  auto via_c = peer::Tls(c.Standin(), c[2].TrackerAddress());
  const std::string other = "127.0.0.1:9992";
  const std::string other_token = peer::Join(via_c, key, other);
  ASSERT_TRUE(proc::PollUntil([&] { return peer::Register(via_c, other_token, other).ok(); }, 30s)) << c.Logs();
  listed = c[1].Replicator("GET", "/api/v3/p2p/tracker/peers", admin);
  EXPECT_NE(listed.body.find(other), std::string::npos) << listed.body;
  EXPECT_EQ(Leaders(c, {1, 2}), std::vector<std::string>{"node-b"}) << c.Logs();
}

}  // namespace
}  // namespace zv::testing::cluster
