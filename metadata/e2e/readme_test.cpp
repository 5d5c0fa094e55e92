// The README's metadata walkthrough, run as a newcomer would run it (in
// bash, with this build's programs), on ports of its own: the block gets
// the stand-in, zv-router and metadata running, creates a package and finds
// it. A walkthrough that no longer works fails here.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/strings/strings.h"
#include "platform/testing/temp_dir.h"
#include "testing/process/process.h"

namespace {

namespace proc = zv::testing::process;
using zv::platform::strings::ReplaceAll;
using namespace std::chrono_literals;

TEST(ReadmeTest, TheMetadataWalkthroughCreatesAndFindsAPackage) {
  std::string block = proc::ShellBlockAfter(proc::ReadFile(ZV_README), "<!-- metadata walkthrough -->");
  ASSERT_FALSE(block.empty()) << "no walkthrough block in " << ZV_README;
  // The default ports, each once a free one.
  for (const char* port : {"8040", "8081", "8046", "8082", "8049", "8047", "8086"}) {
    ASSERT_NE(block.find(port), std::string::npos) << port << " is no longer named in the walkthrough";
    block = ReplaceAll(block, port, std::to_string(proc::FreePort()));
  }
  // This build's programs, wherever it is.
  ASSERT_NE(block.find("build/cmd/"), std::string::npos);
  block = ReplaceAll(block, "build/cmd/", ZV_BUILD_DIR "/cmd/");
  zv::platform::testing::TempDir dir("zv-readme");
  // The programs it starts in the background end with the shell.
  std::ofstream(dir.Path() + "/walkthrough.sh")
      << "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null; wait' EXIT\n" << block;
  const std::string bash = proc::FindOnPath("bash");
  const std::string setsid = proc::FindOnPath("setsid");
  ASSERT_FALSE(bash.empty() || setsid.empty());
  proc::Options o;
  // Its own process group, so that nothing it started outlives a failure.
  o.argv = {setsid, bash, dir.Path() + "/walkthrough.sh"};
  o.env = {"HOME=" + dir.Path(), "TMPDIR=" + dir.Path()};
  o.log_path = dir.Path() + "/walkthrough.log";
  std::string error;
  auto p = proc::Process::Start(o, &error);
  ASSERT_TRUE(p) << error;
  const auto status = p->Wait(300s);
  if (!status) ::kill(-p->Pid(), SIGKILL);
  const std::string log = p->Log();
  EXPECT_EQ(status, 0) << log;
  EXPECT_NE(log.find("Requested entity was created"), std::string::npos) << log;
  EXPECT_NE(log.find("\"pkgid\":\"npm://left-pad\""), std::string::npos) << log;
}

}  // namespace
