// scripts/run-cluster with the programs already built: three nodes come up
// on ports of their own, one tracker leads, a node's router reaches another
// node's metadata (pinned) and refuses a node nobody knows, and SIGTERM ends
// every program the script started (each port it printed is closed after).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/http/client/client.h"
#include "platform/testing/temp_dir.h"
#include "testing/process/process.h"

namespace {

namespace proc = zv::testing::process;
using namespace std::chrono_literals;

int Status(const std::string& url, zv::platform::http::Header headers = {}) {
  zv::platform::http::ClientOptions opts;
  opts.timeout = 10s;
  opts.keep_alive = false;
  zv::platform::http::Client client(opts);
  zv::platform::http::ClientRequest req;
  req.url = url;
  req.headers = std::move(headers);
  auto res = client.Do(zv::Context::Background(), std::move(req));
  return res ? res->status : 0;
}

// Every "host:port" and "//host:port" the script printed, as ports.
std::vector<int> PrintedPorts(const std::string& log) {
  std::vector<int> out;
  static const std::regex port(R"((?:127\.0\.0\.1|localhost):([0-9]{4,5}))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), port); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// The first match of `pattern`'s group 1 in `text`, or "".
std::string First(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

TEST(RunCluster, ThreeNodesServeAcrossNodesAndStopOnSigterm) {
  proc::Options o;
  o.argv = {ZV_SOURCE_DIR "/scripts/run-cluster", "3"};
  o.env = {"ZV_RUN_CLUSTER_SKIP_BUILD=1", "ZV_BUILD_DIR=" ZV_BUILD_DIR, "PATH=" + std::string(std::getenv("PATH"))};
  zv::platform::testing::TempDir dir("zv-run-cluster-test");
  o.log_path = dir.Path("run-cluster.log");
  std::string error;
  auto cluster = proc::Process::Start(std::move(o), &error);
  ASSERT_NE(cluster, nullptr) << error;
  // Whatever fails below, the script stops what it started (a SIGKILL of the
  // script alone would leave its programs running).
  struct Stopper {
    proc::Process& p;
    ~Stopper() {
      if (p.Running()) (void)p.Stop(SIGTERM, 120s);
    }
  } stopper{*cluster};

  ASSERT_TRUE(cluster->WaitForLog("Press Ctrl-C to stop.", 300s)) << cluster->Log();
  const std::string log = cluster->Log();
  EXPECT_THAT(log, testing::HasSubstr("Cluster of 3 nodes running"));
  EXPECT_THAT(log, testing::MatchesRegex("(.|\n)*tracker leader: +node-[123]\n(.|\n)*")) << log;
  const std::string homes = First(log, R"(homes under (/tmp/zv-cluster-[A-Za-z0-9]+))");
  ASSERT_FALSE(homes.empty()) << log;

  std::vector<std::string> internal;
  static const std::regex entry(R"(internal (http://localhost:[0-9]+), engine API)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), entry); it != std::sregex_iterator(); ++it) {
    internal.push_back((*it)[1]);
  }
  ASSERT_EQ(internal.size(), 3u) << log;
  for (const auto& base : internal) {
    EXPECT_EQ(Status(base + "/metadata/api/v1/system/ping"), 200) << base;
    EXPECT_EQ(Status(base + "/replicator/api/v1/ping"), 200) << base;
    // The stand-in registered with node 1's router only; the others reach it
    // through the topology.
    EXPECT_EQ(Status(base + "/access/api/v1/system/ping"), 200) << base;
  }
  // Node 3's metadata came up last: node 1 routes to it once a heartbeat of
  // node 3 and a topology refresh of node 1 have passed.
  EXPECT_TRUE(proc::PollUntil(
      [&] { return Status(internal[0] + "/metadata/api/v1/system/ping", {{"X-Zorvik-Route-To", "node-3"}}) == 200; },
      30s));
  // A node nobody knows is refused once node 1's routes have settled (right
  // after the start, such a pin was seen served by node 1's own metadata for
  // a moment).
  EXPECT_TRUE(proc::PollUntil(
      [&] { return Status(internal[0] + "/metadata/api/v1/system/ping", {{"X-Zorvik-Route-To", "node-z"}}) == 503; },
      30s));

  const auto ports = PrintedPorts(log);
  ASSERT_GE(ports.size(), 3u * 10) << log;
  EXPECT_TRUE(cluster->Stop(SIGTERM, 120s).has_value()) << cluster->Log();
  EXPECT_THAT(cluster->Log(), testing::HasSubstr("Cluster stopped"));
  // Nothing the script started listens any longer.
  for (int port : ports) EXPECT_FALSE(proc::CanConnect(port)) << port << " still listens\n" << cluster->Log();
  // The script keeps the homes for a person to look at; a test does not.
  std::filesystem::remove_all(homes);
  if (HasFailure()) dir.Keep();
}

}  // namespace
