#include "wrenbox/parallel/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/testing/sync.h"

namespace zv::wrenbox::parallel {
namespace {

using zv::platform::testing::Gate;

TEST(ParallelTest, ZeroOrNegativeWorkersRunOnOne) {
  for (int workers : {0, -3}) {
    SCOPED_TRACE(workers);
    auto r = NewParallelRunner(workers, false);
    std::set<int> seen;
    std::mutex mu;
    std::thread producer([&] {
      for (int i = 0; i < 5; ++i) {
        auto num = r->AddTask([&](int w) {
          std::lock_guard lock(mu);
          seen.insert(w);
          return zv::Ok();
        });
        EXPECT_EQ(num.value(), static_cast<std::uint32_t>(i));
      }
      r->Done();
    });
    r->Run();
    producer.join();
    EXPECT_EQ(seen, std::set<int>{0});
  }
}

TEST(ParallelTest, WithoutFailFastEveryTaskRunsAndErrorsAreKeptByNumber) {
  auto r = NewParallelRunner(3, false);
  std::atomic<int> ran{0};
  std::atomic<int> on_error{0};
  std::thread producer([&] {
    for (int i = 0; i < 10; ++i) {
      (void)r->AddTaskWithError(
          [&, i](int) -> zv::Status {
            ++ran;
            if (i % 3 == 0) return zv::Fail(zv::Error("task " + std::to_string(i)));
            return zv::Ok();
          },
          [&](const zv::Error&) { ++on_error; });
    }
    r->Done();
  });
  r->Run();
  producer.join();
  EXPECT_EQ(ran.load(), 10);
  EXPECT_EQ(on_error.load(), 4);
  auto errors = r->Errors();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors.at(9).Text(), "task 9");
}

TEST(ParallelTest, FailFastRecordsBothSimultaneousErrorsAndRefusesLaterTasks) {
  auto r = NewParallelRunner(2, true);
  Gate both_started;
  std::atomic<int> started{0};
  std::thread producer([&] {
    for (int i = 0; i < 2; ++i) {
      (void)r->AddTask([&, i](int) -> zv::Status {
        if (++started == 2) both_started.Open();
        EXPECT_TRUE(both_started.Wait());
        return zv::Fail(zv::Error("failed " + std::to_string(i)));
      });
    }
    // Refused once a worker has cancelled the run.
    zv::Result<std::uint32_t> late;
    EXPECT_TRUE(zv::platform::testing::Eventually([&] {
      late = r->AddTask([](int) { return zv::Ok(); });
      return !late.has_value();
    }));
    EXPECT_EQ(late.error().Text(), "Runner stopped!");
    r->Done();
  });
  r->Run();
  producer.join();
  auto errors = r->Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors.at(0).Text(), "failed 0");
  EXPECT_EQ(errors.at(1).Text(), "failed 1");
}

TEST(ParallelTest, AddTaskAfterCancelIsRefusedButUsesUpItsNumber) {
  auto r = NewParallelRunner(1, false);
  EXPECT_EQ(r->AddTask([](int) { return zv::Ok(); }).value(), 0u);
  r->Cancel();  // drops the queued task
  auto refused = r->AddTask([](int) { return zv::Ok(); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Runner stopped!");
  r->Done();
  r->Run();
  EXPECT_TRUE(r->Errors().empty());
}

}  // namespace
}  // namespace zv::wrenbox::parallel
