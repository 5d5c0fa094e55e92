#include "testing/process/process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/testing/temp_dir.h"

namespace zv::testing::process {
namespace {

Options Opts(std::vector<std::string> argv, std::vector<std::string> env, std::string log) {
  Options o;
  o.argv = std::move(argv);
  o.env = std::move(env);
  o.log_path = std::move(log);
  return o;
}

class ProcessTest : public ::testing::Test {
 protected:
  std::unique_ptr<Process> Shell(const std::string& script, std::vector<std::string> env = {}) {
    std::string error;
    auto p = Process::Start(Opts({"/bin/sh", "-c", script}, std::move(env), dir_ + "/log" + std::to_string(n_++)), &error);
    EXPECT_NE(p, nullptr) << error;
    return p;
  }

  zv::platform::testing::TempDir tmp_{"zv-process"};
  const std::string dir_ = tmp_.Path();
  int n_ = 0;
};

TEST_F(ProcessTest, ExitStatusOfAnExitOrOfTheEndingSignal) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -USR1 $$", 128 + SIGUSR1},
      {"kill -PIPE $$", 128 + SIGPIPE},
  };
  for (const auto& c : cases) {
    auto p = Shell(c.script);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Wait(), c.status) << c.script;
    EXPECT_FALSE(p->Running());
    EXPECT_FALSE(p->Signal(SIGTERM)) << "an ended program takes no signal";
  }
}

TEST_F(ProcessTest, EnvironmentIsOnlyWhatIsGiven) {
  ::setenv("ZV_PROCESS_TEST_LEAK", "leaked", 1);
  auto p = Shell("echo \"given=$GIVEN leak=$ZV_PROCESS_TEST_LEAK\"; echo oops >&2", {"GIVEN=yes"});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(p->Log(), "given=yes leak=\noops\n");
}

TEST_F(ProcessTest, WaitsForALogLineThenStopsBySignal) {
  auto p = Shell("echo ready; exec sleep 60");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->WaitForLog("ready"));
  EXPECT_TRUE(p->Running());
  EXPECT_EQ(p->Stop(SIGTERM), 128 + SIGTERM);
}

TEST_F(ProcessTest, WaitsEndWhenTheProgramEnds) {
  auto p = Shell("echo bye; exit 1");
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->WaitForLog("never written"));
  EXPECT_FALSE(p->WaitForPort(FreePort()));
  EXPECT_EQ(p->Wait(), 1);
}

TEST_F(ProcessTest, SignalsIgnoredByTheTestReachTheChildWithDefaults) {
  // A test process that ignores SIGPIPE must not hand that on.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto p = Shell("kill -PIPE $$; exit 0");
  ::signal(SIGPIPE, previous);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Wait(), 128 + SIGPIPE);
}

TEST_F(ProcessTest, RefusesWhatCannotRun) {
  std::string error;
  EXPECT_EQ(Process::Start(Opts({}, {}, dir_ + "/log"), &error), nullptr);
  EXPECT_EQ(Process::Start(Opts({"/bin/true"}, {}, ""), &error), nullptr);
  EXPECT_EQ(Process::Start(Opts({"/nonexistent/program"}, {}, dir_ + "/log"), &error), nullptr);
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos) << error;
}

TEST(FindOnPathTest, FindsRunnableProgramsOnly) {
  const std::string sh = FindOnPath("sh");
  EXPECT_FALSE(sh.empty());
  EXPECT_EQ(sh.front(), '/');
  EXPECT_EQ(FindOnPath("zv-no-such-program"), "");
  EXPECT_EQ(FindOnPath("/bin/sh"), "");  // a path is no name
  EXPECT_EQ(FindOnPath(""), "");
}

// Ports a parallel test process could take as well come from the kernel's
// ephemeral range; ours stay below it, never repeat, and can be bound.
TEST(FreePortTest, PortsAreDistinctBindableAndBelowTheEphemeralRange) {
  int ephemeral_low = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  ASSERT_GT(ephemeral_low, 0);
  std::set<int> seen;
  for (int i = 0; i < 200; ++i) {  // more than one block
    const int port = FreePort();
    EXPECT_TRUE(seen.insert(port).second) << "handed out twice: " << port;
    EXPECT_LT(port, ephemeral_low);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << port;
    ::close(fd);
  }
}

// Started again by AnotherProcessGetsOtherPorts with ZV_FREEPORT_CHILD set,
// this binary prints the ports it gets and ends before any test runs.
class FreePortChild : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("ZV_FREEPORT_CHILD") == nullptr) return;
    for (int i = 0; i < 20; ++i) std::printf("port %d\n", FreePort());
    std::fflush(stdout);
    std::_Exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const kFreePortChild =
    ::testing::AddGlobalTestEnvironment(new FreePortChild);

TEST(FreePortTest, AnotherProcessGetsOtherPorts) {
  std::set<int> mine;
  for (int i = 0; i < 20; ++i) mine.insert(FreePort());
  const zv::platform::testing::TempDir dir("zv-process");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto child = Process::Start(
      Opts({self, "--gtest_filter=FreePortTest.AnotherProcessGetsOtherPorts"}, {"ZV_FREEPORT_CHILD=1"}, dir.Path("log")));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Wait(), 0) << child->Log();
  std::istringstream log(child->Log());
  int theirs = 0;
  for (std::string word; log >> word;) {
    if (word != "port") continue;
    int port = 0;
    log >> port;
    ++theirs;
    EXPECT_FALSE(mine.contains(port)) << "both processes got " << port;
  }
  EXPECT_EQ(theirs, 20) << child->Log();
}

}  // namespace
}  // namespace zv::testing::process
