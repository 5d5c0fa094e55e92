#include "platform/http/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/testing/sync.h"

namespace zv::platform::http::server_internal {
namespace {

using platform::testing::Eventually;
using platform::testing::Gate;

// A job that runs a function and counts itself; owned by the test.
class FnJob : public PoolJob {
 public:
  explicit FnJob(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override {
    fn_();
    runs.fetch_add(1);
  }
  std::atomic<int> runs{0};

 private:
  std::function<void()> fn_;
};

// Many producers against few workers: a lost wake-up leaves jobs unrun and
// Shutdown would still run them, so completion is awaited before it.
TEST(WorkerPool, EveryJobRunsOnceUnderConcurrentSubmits) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  WorkerPool pool(3, kProducers * kPerProducer);
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<FnJob>> jobs;
  for (int i = 0; i < kProducers * kPerProducer; ++i) {
    jobs.push_back(std::make_unique<FnJob>([&] { done.fetch_add(1); }));
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(pool.Submit(jobs[p * kPerProducer + i].get()));
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(Eventually([&] { return done.load() == kProducers * kPerProducer; }));
  pool.Shutdown();
  for (const auto& j : jobs) ASSERT_EQ(j->runs.load(), 1);
}

TEST(WorkerPool, FullQueueRefusesAndShutdownRunsWhatIsQueued) {
  WorkerPool pool(1, 2);
  Gate latch;
  std::atomic<bool> started{false};
  FnJob blocker([&] {
    started = true;
    EXPECT_TRUE(latch.Wait());
  });
  ASSERT_TRUE(pool.Submit(&blocker));
  ASSERT_TRUE(Eventually([&] { return started.load(); }));

  FnJob a([] {}), b([] {}), refused([] {});
  EXPECT_TRUE(pool.Submit(&a));
  EXPECT_TRUE(pool.Submit(&b));
  EXPECT_FALSE(pool.Submit(&refused));  // the running job does not count, the two queued do

  latch.Open();
  pool.Shutdown();
  EXPECT_EQ(a.runs.load(), 1);
  EXPECT_EQ(b.runs.load(), 1);
  EXPECT_EQ(refused.runs.load(), 0);
  FnJob late([] {});
  EXPECT_FALSE(pool.Submit(&late));
  pool.Shutdown();  // idempotent
}

// Jobs that hold every thread up grow the pool one thread at a time up to
// its bound, past which they wait in the queue; once the work is done the
// threads above the minimum end after their idle time.
TEST(WorkerPool, HeldUpJobsGrowThePoolToItsBoundThenIdleThreadsEnd) {
  WorkerPool pool(WorkerPool::Settings{.min_threads = 1,
                                       .max_threads = 3,
                                       .max_queued = 10,
                                       .idle_time = std::chrono::milliseconds(100),
                                       .grow_after = std::chrono::milliseconds(10)});
  EXPECT_EQ(pool.Threads(), 1u);
  Gate latch;
  std::atomic<int> started{0};
  std::vector<std::unique_ptr<FnJob>> jobs;
  for (int i = 0; i < 4; ++i) {
    jobs.push_back(std::make_unique<FnJob>([&] {
      started.fetch_add(1);
      EXPECT_TRUE(latch.Wait());
    }));
    ASSERT_TRUE(pool.Submit(jobs.back().get()));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 3; }));
  // At the bound: the fourth waits for a thread to come free.
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(started.load(), 3);

  latch.Open();
  EXPECT_TRUE(Eventually([&] { return jobs.back()->runs.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; }));
  pool.Shutdown();
  for (const auto& j : jobs) EXPECT_EQ(j->runs.load(), 1);
}

}  // namespace
}  // namespace zv::platform::http::server_internal
