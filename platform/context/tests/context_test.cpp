#include "platform/context/context.h"

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/sync.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;
using platform::testing::Gate;

const ContextKey<std::string> kTrace{"trace"};
const ContextKey<int> kCount{"count"};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

// Callers skip watching a context that cannot end: a wrong answer for a
// cancellable one would leave its work uninterrupted.
TEST(ContextTest, OnlyCancellableContextsCanEnd) {
  Context bg = Context::Background();
  auto [cancellable, cancel] = WithCancel(bg.WithValue(kCount, 1));
  auto [timed, timed_cancel] = WithTimeout(bg, 10s);
  struct Case {
    const char* name;
    Context ctx;
    bool can_end;
  } cases[] = {
      {"background", bg, false},
      {"value below background", bg.WithValue(kTrace, std::string("t")), false},
      {"cancellable", cancellable, true},
      {"value below cancellable", cancellable.WithValue(kTrace, std::string("t")), true},
      {"deadline", timed, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ctx.CanEnd(), c.can_end) << c.name;
  cancel();
  timed_cancel();
}

TEST(ContextTest, CancelReachesChildrenAndValueContexts) {
  auto [parent, cancel] = WithCancel(Context::Background());
  Context valued = parent.WithValue(kTrace, std::string("abc"));
  auto [child, child_cancel] = WithCancel(valued);
  std::atomic<int> calls = 0;
  auto cb = child.OnDone([&] { ++calls; });

  EXPECT_FALSE(child.Done());
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(ContextCanceled()));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  child_cancel();
  EXPECT_EQ(calls.load(), 1);
}

TEST(ContextTest, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, DeadlineEndsWaitersAndRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired = false;
  auto cb = ctx.OnDone([&] { fired = true; });
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  // The timer thread may run the callback just after the waiter wakes.
  EXPECT_TRUE(Eventually([&] { return fired.load(); }));
}

TEST(ContextTest, ParentDeadlineIsInheritedAndEarlierOneWins) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [later, c2] = WithTimeout(parent, 2h);
  auto [earlier, c3] = WithTimeout(parent, 1ms);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_LT(*earlier.Deadline(), *parent.Deadline());
  EXPECT_TRUE(earlier.WaitFor(10s));
  EXPECT_FALSE(parent.Done());
  c1();
  EXPECT_TRUE(later.Done());
  EXPECT_TRUE(later.Err()->Is(ContextCanceled()));
}

TEST(ContextTest, PassedDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(ContextDeadlineExceeded()));
}

TEST(ContextTest, OnDoneAfterEndRunsAtOnceAndResetUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int before = 0;
  auto cb = ctx.OnDone([&] { ++before; });
  EXPECT_TRUE(cb.Reset());
  cancel();
  EXPECT_EQ(before, 0);
  int after = 0;
  auto cb2 = ctx.OnDone([&] { ++after; });
  EXPECT_EQ(after, 1);
}

// Unregistered callbacks leave room that later ones take: what is still
// registered at the end runs once, in the order it was registered, small
// callables and large ones alike, and is then released.
TEST(ContextTest, CallbacksRunOnceInTheOrderRegisteredWhateverWasUnregistered) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<int> ran;
  std::vector<ContextCallback> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(ctx.OnDone([&ran, i] { ran.push_back(i); }));
  for (int i : {5, 1, 6}) EXPECT_TRUE(handles[i].Reset());
  auto held = std::make_shared<int>(0);  // by each large callable
  for (int i = 8; i < 12; ++i) {
    handles.push_back(ctx.OnDone([&ran, i, held, pad = std::array<char, 64>{}] { ran.push_back(i + pad[0]); }));
  }
  EXPECT_TRUE(handles[9].Reset());
  EXPECT_EQ(held.use_count(), 4);
  cancel();
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 4, 7, 8, 10, 11}));
  EXPECT_EQ(held.use_count(), 1);
  for (auto& h : handles) EXPECT_FALSE(h.Reset());
  cancel();
  EXPECT_EQ(ran.size(), 8u);
}

// While the context ends, a callback can still be unregistered before its
// turn (it then never runs), one can drop its own handle, and a handle
// dropped on another thread while its callback runs waits for its return:
// what the callback touches may go right after.
TEST(ContextTest, UnregisteringDuringTheEndWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ContextCallback second;
  ContextCallback own;
  bool second_ran = false;
  auto first = ctx.OnDone([&] { EXPECT_TRUE(second.Reset()); });
  second = ctx.OnDone([&] { second_ran = true; });
  own = ctx.OnDone([&] { EXPECT_FALSE(own.Reset()); });
  Gate entered;
  Gate release;
  std::atomic<bool> returned{false};
  auto slow = ctx.OnDone([&] {
    entered.Open();
    EXPECT_TRUE(release.Wait());
    std::this_thread::sleep_for(20ms);  // still running when Reset is called
    returned = true;
  });
  std::thread ender([c = cancel] { c(); });
  EXPECT_TRUE(entered.Wait());
  EXPECT_FALSE(second_ran);
  release.Open();
  EXPECT_FALSE(slow.Reset());  // it ran; Reset returned only after it did
  EXPECT_TRUE(returned);
  ender.join();
}

TEST(ContextTest, ValuesShadowAndMissingKeysAreNull) {
  Context a = Context::Background().WithValue(kTrace, std::string("one"));
  Context b = a.WithValue(kTrace, std::string("two")).WithValue(kCount, 3);
  EXPECT_EQ(*a.Value(kTrace), "one");
  EXPECT_EQ(*b.Value(kTrace), "two");
  EXPECT_EQ(*b.Value(kCount), 3);
  EXPECT_EQ(a.Value(kCount), nullptr);
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);  // cancels while the main thread waits, most runs
    c();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(ContextTest, DroppedChildrenDoNotAccumulateCallbacksOnParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [child, c] = WithCancel(parent);
    (void)child;
  }
  int calls = 0;
  auto cb = parent.OnDone([&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zv
