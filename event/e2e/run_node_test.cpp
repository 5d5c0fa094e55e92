// scripts/run-node with the programs already built: zv-event comes up on
// the node and its API answers through the router. The script takes the
// default ports, so this test runs alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/http/client/client.h"
#include "testing/process/process.h"

namespace {

namespace proc = zv::testing::process;
using namespace std::chrono_literals;

int Status(const std::string& url) {
  zv::platform::http::ClientOptions opts;
  opts.timeout = 10s;
  opts.keep_alive = false;
  zv::platform::http::Client client(opts);
  auto res = client.Get(zv::Context::Background(), url);
  return res ? res->status : 0;
}

TEST(RunNode, StartsZvEventBehindTheRouter) {
  char tmpl[] = "/tmp/zv-run-node-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  proc::Options o;
  o.argv = {ZV_SOURCE_DIR "/scripts/run-node"};
  o.env = {"ZV_RUN_NODE_SKIP_BUILD=1", "ZV_BUILD_DIR=" ZV_BUILD_DIR, "PATH=" + std::string(std::getenv("PATH"))};
  o.log_path = dir + "/run-node.log";
  std::string error;
  auto node = proc::Process::Start(std::move(o), &error);
  ASSERT_NE(node, nullptr) << error;
  ASSERT_TRUE(node->WaitForLog("Press Ctrl-C to stop.", 300s)) << node->Log();
  EXPECT_THAT(node->Log(), testing::HasSubstr("routed as http://localhost:8046/event/api/v1"));
  EXPECT_THAT(node->Log(), testing::HasSubstr("(up: yes)"));
  EXPECT_THAT(node->Log(), testing::MatchesRegex("(.|\n)*zv-event: +REST http://127\\.0\\.0\\.1:8061 .*gRPC "
                                                 "127\\.0\\.0\\.1:8062(.|\n)*"));
  EXPECT_EQ(Status("http://localhost:8046/event/api/v1/system/ping"), 200);
  EXPECT_EQ(Status("http://127.0.0.1:8082/event/api/v1/system/ping"), 200);
  // In the background the script stops the node on SIGTERM, zv-event first.
  EXPECT_TRUE(node->Stop(SIGTERM, 120s).has_value()) << node->Log();
  EXPECT_THAT(node->Log(), testing::HasSubstr("Node stopped"));
  // The script keeps the node's home for a person to look at; a test does not.
  const std::string log = node->Log();
  const std::string mark = "Local node running (home: ";
  if (const auto at = log.find(mark); at != std::string::npos) {
    const auto end = log.find(')', at);
    const std::string home = log.substr(at + mark.size(), end - at - mark.size());
    if (home.starts_with("/tmp/zv-node-")) std::filesystem::remove_all(home);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
