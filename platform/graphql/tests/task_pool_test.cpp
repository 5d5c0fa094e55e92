#include "platform/graphql/task_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::platform::graphql {
namespace {

// What the tasks of a test ran, in order.
class Trace {
 public:
  void Add(std::string what) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A first task that holds the lone worker until released, so that the
// tasks queued behind it form one batch.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::function<void()> Task() {
    return [this, wait = release.get_future().share()] {
      entered.set_value();
      wait.wait();
    };
  }
};

TEST(TaskPoolTest, LoneWorkerRunsQueuedTasksFirstComeFirstAndBeforeDueTimedOnes) {
  auto clock = std::make_shared<ManualClock>();
  TaskPool pool(1, 100, clock);
  Trace trace;
  Gate gate;
  ASSERT_TRUE(pool.Run(gate.Task()));
  gate.entered.get_future().wait();
  ASSERT_TRUE(pool.RunAt(clock->Now(), [&] { trace.Add("due"); }));
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(pool.Run([&trace, name] { trace.Add(name); }));
  std::promise<void> done;
  ASSERT_TRUE(pool.RunAt(clock->Now() + std::chrono::seconds(1), [&] { done.set_value(); }));
  gate.release.set_value();
  clock->Advance(std::chrono::seconds(1));
  done.get_future().wait();
  EXPECT_EQ(trace.Seen(), (std::vector<std::string>{"a", "b", "c", "due"}));
}

TEST(TaskPoolTest, StopRunsNoFurtherTaskOfATakenBatch) {
  // Room for every probe below: a refusal then means the pool stops.
  TaskPool pool(1, std::size_t{1} << 30);
  Trace trace;
  Gate gate;
  ASSERT_TRUE(pool.Run(gate.Task()));
  gate.entered.get_future().wait();
  ASSERT_TRUE(pool.Run([&] { trace.Add("queued behind"); }));
  // The worker has taken the first task only; the second waits. Hold the
  // worker in a second batch to reach the case of a batch taken whole.
  Gate second;
  ASSERT_TRUE(pool.Run(second.Task()));
  ASSERT_TRUE(pool.Run([&] { trace.Add("after the second gate"); }));
  gate.release.set_value();
  second.entered.get_future().wait();  // the batch [queued behind, second gate, after] is running
  std::thread stopper([&] { pool.Stop(); });
  // Stop has begun once the pool refuses new tasks.
  while (pool.Run([] {})) std::this_thread::yield();
  second.release.set_value();
  stopper.join();
  EXPECT_EQ(trace.Seen(), std::vector<std::string>{"queued behind"});
}

TEST(TaskPoolTest, QueueBoundCountsTasksDueNowAndTimedOnes) {
  auto clock = std::make_shared<ManualClock>();
  TaskPool pool(1, 2, clock);
  Gate gate;
  ASSERT_TRUE(pool.Run(gate.Task()));
  gate.entered.get_future().wait();
  EXPECT_TRUE(pool.Run([] {}));
  EXPECT_TRUE(pool.RunAt(clock->Now() + std::chrono::hours(1), [] {}));
  EXPECT_FALSE(pool.Run([] {}));
  EXPECT_FALSE(pool.RunAt(clock->Now(), [] {}));
  gate.release.set_value();
}

TEST(TaskPoolTest, SeveralWorkersShareABurst) {
  TaskPool pool(2, 100);
  Gate first;
  Gate second;
  // Each worker is held by one gate: a worker took one task, not the burst.
  ASSERT_TRUE(pool.Run(first.Task()));
  ASSERT_TRUE(pool.Run(second.Task()));
  first.entered.get_future().wait();
  second.entered.get_future().wait();
  first.release.set_value();
  second.release.set_value();
}

}  // namespace
}  // namespace zv::platform::graphql
