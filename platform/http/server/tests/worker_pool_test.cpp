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

namespace zv::platform::http::server_internal {
namespace {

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

// Holds workers inside their jobs until opened.
class Latch {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(done.load(), kProducers * kPerProducer);
  pool.Shutdown();
  for (const auto& j : jobs) ASSERT_EQ(j->runs.load(), 1);
}

TEST(WorkerPool, FullQueueRefusesAndShutdownRunsWhatIsQueued) {
  WorkerPool pool(1, 2);
  Latch latch;
  std::atomic<bool> started{false};
  FnJob blocker([&] {
    started = true;
    latch.Wait();
  });
  ASSERT_TRUE(pool.Submit(&blocker));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(started);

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

}  // namespace
}  // namespace zv::platform::http::server_internal
