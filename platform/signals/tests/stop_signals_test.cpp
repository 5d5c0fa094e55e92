#include "platform/signals/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/testing/sync.h"

namespace zv::platform::signals {
namespace {

using namespace std::chrono_literals;
using zv::platform::testing::kWaitLimit;

std::chrono::steady_clock::time_point Soon() { return std::chrono::steady_clock::now() + kWaitLimit; }

// Runs `child` in a forked copy of this (single-threaded) test process and
// returns how it ended: its status, or 128 plus the signal that ended it.
int InChild(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (!zv::platform::testing::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; })) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool Blocked(int sig) {
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// Either stop signal, sent to the process while a thread started after
// Start runs, reaches the signal thread: Wait returns it, on_stop runs once,
// and a second signal changes nothing.
TEST(StopSignalsTest, EitherStopSignalIsHeldForWait) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(StopSignals::Name(sig));
    std::atomic<int> stops{0};
    std::atomic<int> seen{0};
    StopSignalOptions o;
    o.on_stop = [&](int s) {
      ++stops;
      seen = s;
    };
    auto signals = StopSignals::Start(o);
    ASSERT_TRUE(signals) << signals.error().Text();
    std::atomic<bool> done{false};
    std::thread worker([&] {
      while (!done) std::this_thread::yield();
    });
    EXPECT_EQ((*signals)->Received(), 0);
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_EQ((*signals)->Wait(), sig);
    ASSERT_EQ(::kill(::getpid(), sig == SIGINT ? SIGTERM : SIGINT), 0);
    EXPECT_EQ((*signals)->WaitUntil(Soon()), sig);
    done = true;
    worker.join();
    signals->reset();  // joins the signal thread: its callbacks are over
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(seen.load(), sig);
  }
}

// A callback given to Arm runs with the first stop signal, at once when
// that signal was held already.
TEST(StopSignalsTest, ArmTakesTheStopCallback) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "signal before Arm" : "signal after Arm");
    auto signals = StopSignals::Start();
    ASSERT_TRUE(signals) << signals.error().Text();
    if (before) {
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      ASSERT_EQ((*signals)->WaitUntil(Soon()), SIGTERM);
    }
    platform::testing::Gate called;
    std::atomic<int> seen{0};
    (*signals)->Arm([&](int s) {
      seen = s;
      called.Open();
    });
    if (!before) {
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    }
    EXPECT_TRUE(called.Wait());
    signals->reset();
    EXPECT_EQ(seen.load(), SIGTERM);
  }
}

// Other signals named in the options go to on_other every time and do not
// stop the program.
TEST(StopSignalsTest, OtherSignalsAreHandedOnAndDoNotStop) {
  std::atomic<int> usr1{0};
  StopSignalOptions o;
  o.others = {SIGUSR1};
  o.on_other = [&](int s) { usr1 += s == SIGUSR1; };
  auto signals = StopSignals::Start(o);
  ASSERT_TRUE(signals) << signals.error().Text();
  // One at a time: pending signals of one kind merge.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    ASSERT_TRUE(platform::testing::Eventually([&] { return usr1.load() >= i; }));
  }
  EXPECT_EQ((*signals)->WaitUntil(std::chrono::steady_clock::now() + 50ms), 0);
  EXPECT_EQ((*signals)->Received(), 0);
}

TEST(StopSignalsTest, AStopSignalCannotBeAnOtherSignal) {
  StopSignalOptions o;
  o.others = {SIGTERM};
  EXPECT_FALSE(StopSignals::Start(o));
}

// Until armed, a stop signal ends the process by its default action; armed,
// it is held for Wait.
TEST(StopSignalsTest, EndAtOnceUntilArmed) {
  struct Case {
    const char* name;
    int sig;
    bool arm;
    int want;  // how the child ends
  };
  const Case cases[] = {
      {"SIGTERM before Arm", SIGTERM, false, 128 + SIGTERM},
      {"SIGINT before Arm", SIGINT, false, 128 + SIGINT},
      {"SIGTERM after Arm", SIGTERM, true, 0},
      {"SIGINT after Arm", SIGINT, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int ended = InChild([&c] {
      StopSignalOptions o;
      o.end_at_once_until_armed = true;
      auto signals = StopSignals::Start(o);
      if (!signals) return 10;
      if (c.arm) (*signals)->Arm();
      ::kill(::getpid(), c.sig);
      if (!c.arm) {
        for (;;) ::pause();  // the signal thread ends the process
      }
      return (*signals)->Wait() == c.sig ? 0 : 11;
    });
    EXPECT_EQ(ended, c.want);
  }
}

// With no descriptor left, Start fails and leaves the signals as they were.
TEST(StopSignalsTest, AFailedStartLeavesTheMaskAlone) {
  const int ended = InChild([] {
    // An earlier test of this process leaves them blocked in this thread.
    sigset_t empty;
    sigemptyset(&empty);
    ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
    rlimit none{3, 3};  // standard input, output and error only
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 10;
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    auto signals = StopSignals::Start();
    if (signals) return 11;
    return Blocked(SIGTERM) || Blocked(SIGINT) ? 12 : 0;
  });
  EXPECT_EQ(ended, 0);
}

TEST(StopSignalsTest, NamesAsTheProgramsLogThem) {
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGUSR1, "user defined signal 1"}, {SIGQUIT, "quit"},
      {1000, "signal 1000"}};
  for (const auto& [sig, name] : cases) EXPECT_EQ(StopSignals::Name(sig), name) << sig;
}

}  // namespace
}  // namespace zv::platform::signals
