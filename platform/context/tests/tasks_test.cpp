#include "platform/context/tasks.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "platform/testing/sync.h"

namespace zv {
namespace {

TEST(TaskOwnerTest, JoinWaitsForEveryTaskAndTheTasksTheyStart) {
  auto owner = std::make_shared<TaskOwner>();
  const Context ctx = WithTaskOwner(Context::Background(), owner);
  auto [stop, cancel] = WithCancel(ctx);
  std::atomic<int> ended{0};
  for (int i = 0; i < 4; ++i) {
    Go(stop, [&ended, stop] {
      stop.Wait();
      // Started late, from a task: still the owner's to wait for.
      Go(stop, [&ended] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // still running when Join starts
        ++ended;
      });
      ++ended;
    });
  }
  EXPECT_EQ(TaskOwnerOf(stop), owner);
  cancel();
  owner->Join();
  EXPECT_EQ(ended.load(), 8);
  EXPECT_EQ(owner->Pending(), 0u);
}

TEST(TaskOwnerTest, EndedTasksAreJoinedOnTheWay) {
  TaskOwner owner;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    owner.Go([&ran] { ++ran; });
    ASSERT_TRUE(zv::platform::testing::Eventually([&] { return ran.load() > i; }));
  }
  // An end is recorded a moment after the task's work, so a Go may find
  // recent tasks not ended yet; every further Go reaps those that ended.
  EXPECT_TRUE(zv::platform::testing::Eventually([&] {
    owner.Go([] {});
    return owner.Pending() <= 2;
  }));
  owner.Join();
  EXPECT_EQ(ran.load(), 50);
}

TEST(TaskOwnerTest, ATaskJoiningItsOwnerWaitsForTheOthersOnly) {
  auto owner = std::make_shared<TaskOwner>();
  std::atomic<bool> other_ended{false};
  std::atomic<bool> joined{false};
  auto [ctx, cancel] = WithCancel(Context::Background());
  owner->Go([&other_ended, ctx = ctx] {
    ctx.Wait();
    other_ended = true;
  });
  owner->Go([&, owner_raw = owner.get()] {
    cancel();
    owner_raw->Join();
    joined = other_ended.load();
  });
  owner->Join();
  EXPECT_TRUE(joined.load());
}

TEST(TaskOwnerTest, DestructorJoins) {
  std::atomic<bool> ended{false};
  {
    TaskOwner owner;
    owner.Go([&ended] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // still running when the owner goes
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
}  // namespace zv
