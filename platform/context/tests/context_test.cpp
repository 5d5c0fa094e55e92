#include "platform/context/context.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kTrace{"trace"};
const ContextKey<int> kCount{"count"};

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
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
  for (int i = 0; i < 1000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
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
    std::this_thread::sleep_for(5ms);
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
