// The engine at its descriptor limit: an engine in a child process with
// RLIMIT_NOFILE at 1,024 gets 1,100 idle connections; its API still
// answers and its log holds a handful of lines, not one per failed accept.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "platform/gantry/server.h"
#include "platform/testing/sync.h"

namespace zv::platform::gantry {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::testing::Eventually;

// Runs the engine; never returns. Reports "<web> <api>\n" on `report` and
// stops once `stop` reads the end of the pipe.
[[noreturn]] void RunChild(int report, int stop, const std::string& log_path) {
  rlimit lim{1024, 1024};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  GlobalConfig g;
  g.entryPoints["web"].address = "127.0.0.1:0";
  g.entryPoints["api"].address = "127.0.0.1:0";
  g.api.emplace();
  g.lifeCycle.graceTimeOut = 1s;
  CompleteGlobalConfig(g);
  {
    Server engine(std::move(g), Server::Options{.threads = 2});
    engine.SetLogHook([log_fd](LogLevel, std::string_view m) {
      std::string line(m);
      line += '\n';
      [[maybe_unused]] ssize_t n = ::write(log_fd, line.data(), line.size());
    });
    if (!engine.Start()) ::_exit(3);
    const std::string ports = std::to_string(engine.Port("web")) + " " + std::to_string(engine.Port("api")) + "\n";
    [[maybe_unused]] ssize_t n = ::write(report, ports.data(), ports.size());
    char c;
    while (::read(stop, &c, 1) > 0) {
    }
    engine.Stop();
  }
  ::_exit(0);  // a forked test child: no atexit handlers of the test runner
}

// A request on a fresh connection: the status, or 0 when none came.
int Status(uint16_t port, const std::string& target) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: api.test\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  std::string got;
  char buf[4096];
  while (!ec) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
  }
  if (!got.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST(DescriptorTest, ApiAnswersAndLogStaysShortAtTheLimit) {
  const std::string log_path = ::testing::TempDir() + "/gantry-fd-" + std::to_string(::getpid()) + ".log";
  int report[2], stop[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(stop[1]);
    RunChild(report[1], stop[0], log_path);
  }
  ::close(report[1]);
  ::close(stop[0]);
  std::string ports;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') ports += c;
  ::close(report[0]);
  ASSERT_FALSE(ports.empty()) << "the engine did not start";
  const uint16_t web = static_cast<uint16_t>(std::stoi(ports.substr(0, ports.find(' '))));
  const uint16_t api = static_cast<uint16_t>(std::stoi(ports.substr(ports.find(' ') + 1)));

  asio::io_context ioc;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 1100; ++i) {
    tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), web}, ec);
    if (!ec) idle.push_back(std::move(s));
  }
  EXPECT_EQ(idle.size(), 1100u);
  auto log_lines = [&log_path] {
    std::ifstream in(log_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  // The engine has reached its limit once it says so.
  Eventually([&] { return !log_lines().empty(); }, 20s, 10ms);
  int status = 0;
  Eventually([&] { return (status = Status(api, "/api")) == 200; }, 20s, 10ms);
  EXPECT_EQ(status, 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Status(api, "/api/providers"), 200);

  ::close(stop[1]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  const auto lines = log_lines();
  EXPECT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 20u) << (lines.empty() ? "" : lines.front());
  std::remove(log_path.c_str());
}

}  // namespace
}  // namespace zv::platform::gantry
