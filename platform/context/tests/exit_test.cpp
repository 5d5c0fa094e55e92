// A program that uses contexts ends by returning from main: the deadline
// timer's thread is stopped and joined, and nothing hangs or crashes on the
// way out.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/sync.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zv::platform::testing::Eventually;

// The exit status of the program run in `mode`, or -1 when it did not end
// within a generous deadline (it is killed then) or ended by a signal.
int RunProgram(const std::string& mode) {
  std::string path = ZV_CONTEXT_EXIT_PROGRAM;
  char* argv[] = {path.data(), const_cast<char*>(mode.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  pid_t r = 0;
  // Polling the child's end: nothing signals it to this thread.
  Eventually([&] { return (r = ::waitpid(pid, &status, WNOHANG)) != 0; }, 60s, 5ms);
  if (r != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ContextExitTest, ProgramsUsingDeadlinesEndCleanly) {
  const struct {
    const char* mode;
    int status;
  } cases[] = {
      {"pending", 0},           // the timer waits for a far deadline
      {"fired", 0},             // the timer has ended a context
      {"late", 0},              // a context made after the timer stopped
      {"exit-in-callback", 7},  // exit called on the timer's own thread
      {"fork", 0},              // a forked child ends without the thread
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Neither sanitizer supports a fork from many threads: this compiler's
    // AddressSanitizer allocator takes no lock around it (a child can hang in
    // malloc), and ThreadSanitizer ends a child that starts a thread.
    if (std::string(c.mode) == "fork") continue;
#endif
    EXPECT_EQ(RunProgram(c.mode), c.status);
  }
}

}  // namespace
