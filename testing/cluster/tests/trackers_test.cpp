// Trackers behind their routers on three nodes: a follower's REST requests
// reach the leader through the routers, and no answer of the leader or of a
// router splits the trackers; a file held by peers of nodes A and C comes
// to a peer of node B from them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "platform/digest/sha256.h"
#include "platform/http/client/client.h"
#include "platform/jws/base64.h"
#include "platform/testing/temp_dir.h"
#include "testing/cluster/cluster.h"

namespace zv::testing::cluster {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

constexpr const char* kPeersJoinKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kAdminPassword = "cluster-secret";
const std::string kFile = "generic-local/lib/cluster.bin";

// Four pieces and a bit, in a pattern that shows misplaced pieces.
std::string Content() {
  std::string s((8 << 20) + 4321, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + (i >> 13) + 7) & 0xff);
  return s;
}

class TrackersBehindRouters : public ::testing::Test {
 protected:
  // Node C requires a service of type zvecho: while its echo service lives
  // the node takes traffic, once it is gone the node answers 503.
  void Start() {
    standin::Options so;
    so.repository_folder = repo_.Path();
    so.admin_password = kAdminPassword;
    // A peer cannot ask whether a revocable token was revoked: the
    // platform's work and path tokens (one hour) are not revocable here.
    so.revocable_expiry_threshold = 7200;
    NodeOptions plain;
    plain.tracker_join_key = kPeersJoinKey;
    NodeOptions requires_echo = plain;
    requires_echo.required_types = {"zvecho"};
    c_ = std::make_unique<Cluster>(
        std::vector<std::pair<std::string, NodeOptions>>{{"node-a", plain}, {"node-b", plain}, {"node-c", requires_echo}},
        so);
    c_->StartRouters();
    echo_ = &C().StartEcho("required-c", "zvecho@c", "/echo/.*");
    // C's tracker first, so that it leads.
    C().StartReplicator();
    ASSERT_TRUE(proc::PollUntil([&] { return c_->LeaderAddress() == C().TrackerAddress(); })) << c_->Logs();
    A().StartReplicator();
    B().StartReplicator();
    admin_ = c_->AdminToken(c_->ReplicatorServiceId());
  }
  void TearDown() override {
    if (HasFailure() && c_) std::cerr << c_->Logs();
  }
  Node& A() { return (*c_)[0]; }
  Node& B() { return (*c_)[1]; }
  Node& C() { return (*c_)[2]; }

  bool Replaced(Node& n) { return n.ServiceLog("tracker").find("Leader failed to respond") != std::string::npos; }
  std::vector<std::string> Leaders() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < c_->size(); ++i) {
      if (ActsAsLeader((*c_)[i].ServiceLog("tracker")).value_or(false)) out.push_back((*c_)[i].Id());
    }
    return out;
  }

  zv::platform::testing::TempDir repo_{"zv-cluster-repo"};
  std::unique_ptr<Cluster> c_;
  proc::Process* echo_ = nullptr;
  std::string admin_;
};

// The leader's own refusal (500: the join key comes from the configuration)
// and a router's 503 (the leader's node no longer takes traffic, so no
// route leads there) reach the follower's client as 500, and the follower
// stays a follower: one leader all along.
TEST_F(TrackersBehindRouters, NoAnswerSplitsTheTrackers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<std::string> only_c = {"node-c"};
  ASSERT_TRUE(proc::PollUntil([&] { return Leaders() == only_c; })) << c_->Logs();
  // Through B's router to the leader and back.
  ASSERT_TRUE(proc::PollUntil([&] { return B().Replicator("GET", "/api/v3/p2p/tracker/peers", admin_).status == 200; }));

  auto generate = B().Replicator("POST", "/api/v3/p2p/tracker/generate", admin_);
  EXPECT_EQ(generate.status, 500) << generate.body;
  EXPECT_EQ(C().Replicator("POST", "/api/v3/p2p/tracker/generate", admin_).status, 500);
  EXPECT_FALSE(Replaced(B()));
  EXPECT_EQ(c_->LeaderAddress(), C().TrackerAddress());

  // C's required service goes: C answers 503 on its external entry point
  // and the other routers drop their routes to it.
  ASSERT_TRUE(echo_->Signal(SIGKILL));
  (void)echo_->Wait();
  ASSERT_TRUE(proc::PollUntil([&] { return C().External("GET", "/replicator/api/v1/ping").status == 503; }));
  ASSERT_TRUE(proc::PollUntil([&] { return B().Replicator("GET", "/api/v3/p2p/tracker/peers", admin_).status == 500; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(B().Replicator("GET", "/api/v3/p2p/tracker/peers", admin_).status, 500);
    EXPECT_EQ(A().Replicator("POST", "/api/v3/p2p/tracker/generate", admin_).status, 500);
  }
  EXPECT_FALSE(Replaced(A()));
  EXPECT_FALSE(Replaced(B()));
  EXPECT_EQ(c_->LeaderAddress(), C().TrackerAddress());
  EXPECT_EQ(Leaders(), only_c);
}

// A file that peers of nodes A and C hold, downloaded by a peer of node B:
// each peer talks to its own node's tracker, the followers forward to the
// leader, which offers both holders.
TEST_F(TrackersBehindRouters, APeerOfOneNodeDownloadsFromPeersOfTheOthers) {
  const std::string content = Content();
  WriteFile(repo_.Path() + "/" + kFile, content);
  ASSERT_NO_FATAL_FAILURE(Start());
  auto key = B().Replicator("GET", "/api/v3/p2p/tracker/join", admin_);
  ASSERT_EQ(key.status, 200) << key.body;
  ASSERT_EQ(key.Json().value("join_key", ""), kPeersJoinKey);

  Peer& seeder_a = A().StartPeer("peer-a", kPeersJoinKey);
  Peer& seeder_c = C().StartPeer("peer-c", kPeersJoinKey);
  Peer& downloader = B().StartPeer("peer-b", kPeersJoinKey);
  WriteFile(seeder_a.Watch() + "/" + kFile, content);
  WriteFile(seeder_c.Watch() + "/" + kFile, content);
  // Both holders are known to the leader once their reports went through
  // their own trackers.
  ASSERT_TRUE(proc::PollUntil(
      [&] {
        auto peers = C().Replicator("GET", "/api/v3/p2p/tracker/peers", admin_);
        for (const Peer* p : {&seeder_a, &seeder_c}) {
          const auto at = peers.body.find("\"id\":\"" + p->Address() + "\"");
          if (at == std::string::npos || peers.body.find("\"used_files\":1", at) == std::string::npos) return false;
        }
        return true;
      },
      60s))
      << C().Replicator("GET", "/api/v3/p2p/tracker/peers", admin_).body;

  http::ClientOptions o;
  o.tls.ca_pem = c_->Standin().Authority().RootPem();
  o.timeout = 120s;
  http::Client client(o);
  http::ClientRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(downloader.http_port) + "/api/v1/peer/download/" + kFile;
  req.headers.Set("Authorization", "Basic " + platform::jws::Base64StdEncode(std::string("admin:") + kAdminPassword));
  auto resp = client.Do(zv::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200) << downloader.Log();
  EXPECT_EQ(resp->body.size(), content.size());
  EXPECT_EQ(zv::platform::digest::Sha256Hex(resp->body), zv::platform::digest::Sha256Hex(content));
  // The download was laid out over both holders (which of them delivers
  // each piece in the end is the download engine's choice), and its pieces
  // came from them.
  const std::string log = downloader.Log();
  const auto plan = log.find("Starting to download");
  ASSERT_NE(plan, std::string::npos) << log;
  const std::string sources = log.substr(plan, log.find('\n', plan) - plan);
  EXPECT_NE(sources.find(seeder_a.Address() + ":"), std::string::npos) << sources;
  EXPECT_NE(sources.find(seeder_c.Address() + ":"), std::string::npos) << sources;
  EXPECT_TRUE(log.find(" from " + seeder_a.Address() + ";") != std::string::npos ||
              log.find(" from " + seeder_c.Address() + ";") != std::string::npos)
      << log;
}

}  // namespace
}  // namespace zv::testing::cluster
