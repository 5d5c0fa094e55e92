#include "commons/supportbundle/task_group.h"

#include <atomic>
#include <system_error>

#include <gtest/gtest.h>

namespace zv::commons::supportbundle::internal {
namespace {

// Starts real threads until `allowed` is used up, then refuses like a
// process out of threads.
TaskGroup::ThreadStarter Starter(int allowed, std::atomic<int>& started) {
  return [allowed, &started](std::function<void()> body) {
    if (started >= allowed) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    return std::thread(std::move(body));
  };
}

TEST(TaskGroupTest, EveryTaskRunsOnBoundedThreadsAndTheFirstErrorWins) {
  struct Case {
    const char* name;
    int allowed_threads;  // before the starter refuses
    size_t max_threads;
  };
  const Case cases[] = {
      {"threads to spare", 100, 4},
      {"one thread only", 100, 1},
      {"refused after the first", 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> started{0};
    std::atomic<int> ran{0};
    TaskGroup group(Context::Background(), c.max_threads, Starter(c.allowed_threads, started));
    for (int i = 0; i < 20; ++i) {
      group.Go([&ran, i]() -> Status {
        ++ran;
        if (i == 7) return std::unexpected(Error("task 7 failed"));
        return Ok();
      });
    }
    auto st = group.Wait();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "task 7 failed");
    EXPECT_EQ(ran, 20);
    EXPECT_LE(static_cast<size_t>(started.load()), c.max_threads);
    EXPECT_TRUE(group.ctx().Err().has_value());  // a failure ends the group's context
  }
}

TEST(TaskGroupTest, NoThreadAtAllIsAnErrorNotAWaitForEver) {
  std::atomic<int> started{0};
  std::atomic<int> ran{0};
  TaskGroup group(Context::Background(), 4, Starter(0, started));
  for (int i = 0; i < 3; ++i) {
    group.Go([&ran]() -> Status {
      ++ran;
      return Ok();
    });
  }
  auto st = group.Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("could not start a task: ")) << st.error().Text();
  EXPECT_EQ(ran, 0);
}

TEST(TaskGroupTest, LeavingWithoutWaitJoinsTheTasks) {
  std::atomic<bool> done{false};
  {
    TaskGroup group(Context::Background());
    group.Go([&done, ctx = group.ctx()]() -> Status {
      ctx.Wait();  // ends when the group is left
      done = true;
      return Ok();
    });
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace zv::commons::supportbundle::internal
