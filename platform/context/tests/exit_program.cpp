// A program that uses contexts with deadlines and then ends, in the ways the
// exit test names. It exits 0 when it ended as it should; other codes name
// what went wrong. Before anything starts the deadline timer it registers a
// check that runs after the timer is stopped at exit: by then the process
// must be down to one thread.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "platform/context/context.h"
#include "platform/testing/sync.h"
#include "platform/testing/threads.h"

namespace {

using namespace std::chrono_literals;

constexpr int kThreadsLeft = 3;
constexpr int kLateContextWrong = 4;
constexpr int kUsage = 5;
constexpr int kChildFailed = 6;
constexpr int kExitFromCallback = 7;

using zv::platform::testing::Eventually;
using zv::platform::testing::ThreadCount;

// A joined thread may still be listed for a moment while the kernel ends
// it, so the count is polled with a deadline.
void CheckOneThreadLeft() {
#if defined(__SANITIZE_THREAD__)
  constexpr int kOwnThreads = 2;  // ThreadSanitizer keeps a thread of its own
#else
  constexpr int kOwnThreads = 1;
#endif
  if (!Eventually([] { return ThreadCount() == kOwnThreads; }, 10s)) ::_exit(kThreadsLeft);
}

// Made before the timer starts, so destroyed after its thread was joined: a
// context made then must still end at its deadline.
struct LateUser {
  ~LateUser() {
    auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 20ms);
    if (ctx.Done()) ::_exit(kLateContextWrong);
    ctx.Wait();
    auto err = ctx.Err();
    if (!err || !err->Is(zv::ContextDeadlineExceeded())) ::_exit(kLateContextWrong);
    cancel();
  }
};

// Whether the timer, in a forked child, ends a context at its deadline: the
// callback must run without anything asking Done or waiting.
bool ChildEndsAContextOnTime() {
  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 1ms);
  std::atomic<bool> fired{false};
  auto cb = ctx.OnDone([&fired] { fired = true; });
  return Eventually([&fired] { return fired.load(); }, 10s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return kUsage;
  const std::string_view mode = argv[1];
  // Ending on the timer's thread leaves main's thread running meanwhile.
  if (mode != "exit-in-callback" && std::atexit(CheckOneThreadLeft) != 0) return kUsage;

  if (mode == "pending") {
    // The timer's thread waits for a deadline an hour away when main returns.
    auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 1h);
    (void)ctx;
    return 0;
  }
  if (mode == "fired") {
    auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 1ms);
    std::atomic<bool> called{false};
    auto cb = ctx.OnDone([&called] { called = true; });
    ctx.Wait();
    // A waiter may wake before the timer's thread has run the callbacks.
    return Eventually([&called] { return called.load(); }, 10s) ? 0 : kLateContextWrong;
  }
  if (mode == "late") {
    static LateUser late;
    auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 1h);
    (void)ctx;
    return 0;
  }
  if (mode == "exit-in-callback") {
    // The process ends on the timer's own thread, which cannot join itself.
    auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 1ms);
    auto cb = ctx.OnDone([] { std::exit(kExitFromCallback); });
    for (;;) ::pause();
  }
  if (mode == "fork") {
    // Children forked while the timer is busy (its lock may be held at the
    // fork) use deadlines of their own and end through exit.
    // Statics that any thread may be making at a fork are made first: a child
    // would wait for ever for one that another thread was making then.
    {
      auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 1ms);
      ctx.Wait();
      (void)zv::ContextCanceled();
    }
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
      while (!stop) {
        auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 1us);
        (void)ctx;
      }
    });
    int failed = 0;
    for (int i = 0; i < 50 && failed == 0; ++i) {
      const pid_t child = ::fork();
      if (child < 0) {
        failed = kChildFailed;
        break;
      }
      if (child == 0) std::exit(ChildEndsAContextOnTime() ? 0 : 1);
      int status = 0;
      if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = kChildFailed;
    }
    stop = true;
    busy.join();
    return failed;
  }
  return kUsage;
}
