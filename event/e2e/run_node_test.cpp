// scripts/run-node with the programs already built: zv-event comes up on
// the node and its API answers through the router, and the README's node
// walkthrough (a package, an event to a webhook, a download through the
// peer) runs on it as a newcomer would run it. The script takes the
// default ports, so this test runs alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/http/client/client.h"
#include "platform/strings/strings.h"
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
  const std::string mark = "Local node running (home: ";
  std::string home;
  if (const std::string log = node->Log(); log.find(mark) != std::string::npos) {
    const auto at = log.find(mark) + mark.size();
    home = log.substr(at, log.find(')', at) - at);
  }
  ASSERT_TRUE(home.starts_with("/tmp/zv-node-")) << node->Log();

  std::string block =
      proc::ShellBlockAfter(proc::ReadFile(ZV_SOURCE_DIR "/README.md"), "<!-- node walkthrough -->");
  ASSERT_FALSE(block.empty()) << "no node walkthrough in README.md";
  // This node's home however many others /tmp holds, and a free port for the receiver.
  const std::string newest = "$(ls -dt /tmp/zv-node-* | head -n 1)";
  ASSERT_NE(block.find(newest), std::string::npos);
  block = zv::platform::strings::ReplaceAll(block, newest, home);
  ASSERT_NE(block.find("9000"), std::string::npos);
  block = zv::platform::strings::ReplaceAll(block, "9000", std::to_string(proc::FreePort()));
  std::ofstream(dir + "/walkthrough.sh") << "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true; wait' EXIT\n"
                                         << block;
  proc::Options w;
  w.argv = {proc::FindOnPath("setsid"), proc::FindOnPath("bash"), dir + "/walkthrough.sh"};
  w.env = {"HOME=" + dir};
  w.log_path = dir + "/walkthrough.log";
  auto walk = proc::Process::Start(std::move(w), &error);
  ASSERT_NE(walk, nullptr) << error;
  const auto walked = walk->Wait(120s);
  if (!walked) ::kill(-walk->Pid(), SIGKILL);
  const std::string out = walk->Log();
  EXPECT_EQ(walked, 0) << out;
  EXPECT_THAT(out, testing::HasSubstr("Requested entity was created"));
  EXPECT_THAT(out, testing::HasSubstr(R"({"data":{"packages":{"edges":[{"node":{"name":"left-pad")"));
  EXPECT_THAT(out, testing::HasSubstr("grpc-status: 0"));
  EXPECT_THAT(out, testing::HasSubstr(R"(s3cret {"domain":"artifact","event_type":"deployed")"));
  EXPECT_THAT(out, testing::HasSubstr("same file"));

  // In the background the script stops the node on SIGTERM, last started first.
  EXPECT_TRUE(node->Stop(SIGTERM, 120s).has_value()) << node->Log();
  EXPECT_THAT(node->Log(), testing::HasSubstr("Node stopped"));
  // The script keeps the node's home for a person to look at; a test does not.
  std::filesystem::remove_all(home);
  std::filesystem::remove_all(dir);
}

// A node already on the default ports (here one of them held): the script
// refuses before it starts anything, where its programs would fail to
// listen and it would go on talking to the other node's.
TEST(RunNode, RefusesWhenADefaultPortIsTaken) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8086);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "8086 is taken already";
  ASSERT_EQ(::listen(fd, 4), 0);

  char tmpl[] = "/tmp/zv-run-node-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  proc::Options o;
  o.argv = {ZV_SOURCE_DIR "/scripts/run-node"};
  o.env = {"ZV_RUN_NODE_SKIP_BUILD=1", "ZV_BUILD_DIR=" ZV_BUILD_DIR};
  o.log_path = dir + "/run-node.log";
  std::string error;
  auto node = proc::Process::Start(std::move(o), &error);
  ASSERT_NE(node, nullptr) << error;
  EXPECT_EQ(node->Wait(60s), 1) << node->Log();
  EXPECT_THAT(node->Log(), testing::HasSubstr("port 8086 is in use"));
  EXPECT_THAT(node->Log(), testing::Not(testing::HasSubstr("Local node running")));
  ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
