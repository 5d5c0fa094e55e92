#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "commons/sysconfig/testing/product_home.h"
#include "metadata/common/log/log.h"
#include "metadata/util/jobs/job.h"
#include "metadata/util/jobs/retry.h"

namespace zv::metadata::util::jobs {
namespace {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& cond) {
  return commons::sysconfig::testing::Eventually(cond, 60s);
}

TEST(JobTest, FirstCallOneIntervalAfterStartThenEveryInterval) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> calls{0};
  std::string trace_id;
  auto job = NewJob("heartbeat", 5s, [&](const zv::Context& ctx) {
    trace_id = common::log::ExtractTraceId(ctx);
    ++calls;
  }, clock);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(4999ms);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(calls.load(), 0);
  clock->Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_FALSE(trace_id.empty());  // the job's own span
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(5s);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
  (*job)->Stop();
  (*job)->WaitForStop();
  EXPECT_EQ(calls.load(), 2);
}

TEST(JobTest, TicksDuringALongCallMergeIntoOne) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> calls{0};
  auto job = NewJob("slow", 1s, [&](const zv::Context&) {
    if (++calls == 1) clock->Advance(3500ms);  // three ticks fall during the first call
  }, clock);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  // The first call, then one merged call at once; the next waits for t=5s.
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
  ASSERT_TRUE(clock->WaitForWaiters(1));
  EXPECT_EQ(calls.load(), 2);
  clock->Advance(500ms);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 3; }));
  (*job)->Stop();
  (*job)->WaitForStop();
}

TEST(JobTest, StoppedJobEndsWithoutAWaiter) {
  auto clock = std::make_shared<FakeClock>();
  auto job = NewJob("stopped", 1h, [](const zv::Context&) {}, clock);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(clock->WaitForWaiters(1));
  (*job)->Stop();
  (*job)->Stop();
  (*job)->Stop();  // never blocks, however many stops are pending
  // The task leaves WaitUntil and ends although nobody calls WaitForStop.
  ASSERT_TRUE(Eventually([&] { return clock->Waiters() == 0; }));
  job->reset();  // joins
}

TEST(JobTest, IntervalMustBePositive) {
  for (std::chrono::nanoseconds interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1s)}) {
    auto job = NewJob("bad", interval, [](const zv::Context&) {}, RealClock());
    ASSERT_FALSE(job.has_value());
    EXPECT_NE(job.error().Text().find("is not positive"), std::string::npos);
  }
}

// A retry on a fake clock: the test moves time on whenever the retry's job waits.
struct RetryRun {
  std::vector<std::string> lines;
  std::mutex mu;
  RetryLogFunc Log() {
    return [this](const zv::Context&, const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(line);
    };
  }
};

template <class T>
RetryOutcome<T> RunWithTicks(const std::shared_ptr<FakeClock>& clock, std::function<RetryOutcome<T>()> run,
                             std::chrono::nanoseconds interval) {
  std::atomic<bool> finished{false};
  RetryOutcome<T> out;
  std::thread runner([&] {
    out = run();
    finished = true;
  });
  for (std::size_t sleeps = 1; !finished;) {
    if (!clock->WaitForSleeps(sleeps, 10ms)) continue;
    ++sleeps;
    clock->Advance(interval);
  }
  runner.join();
  return out;
}

TEST(RetryTest, CountsAndLines) {
  const struct {
    const char* name;
    std::int64_t attempts;
    int failures;  // tries that fail before the first success
    int want_calls;
    bool want_success;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"three failing tries", 3, 100, 3, false,
       {" [ctx] err 1. Retrying...", " [ctx] err 2. Retrying...", " [ctx] err 3. Retrying..."}},
      {"fails twice then succeeds", 5, 2, 3, true, {" [ctx] err 1. Retrying...", " [ctx] err 2. Retrying..."}},
      {"a single attempt", 1, 100, 1, false, {" [ctx] err 1. Retrying..."}},
      {"first try succeeds", 3, 0, 1, true, {}},
      {"no bound", 0, 6, 7, true, {" [ctx] err 1. Retrying...", " [ctx] err 2. Retrying...", " [ctx] err 3. Retrying...",
                                   " [ctx] err 4. Retrying...", " [ctx] err 5. Retrying...", " [ctx] err 6. Retrying..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    RetryRun rec;
    std::atomic<int> calls{0};
    auto out = RunWithTicks<int>(clock, [&] {
      return ExecuteWithRetry<int>(zv::Context::Background(), rec.Log(), "[ctx] ", "retryJob", [&]() -> Result<int> {
        const int n = ++calls;
        if (n <= c.failures) return Fail(zv::Error("err " + std::to_string(n)));
        return n * 10;
      }, c.attempts, 1s, clock);
    }, 1s);
    EXPECT_EQ(calls.load(), c.want_calls);
    EXPECT_EQ(out.success, c.want_success);
    EXPECT_EQ(rec.lines, c.want_lines);
    if (c.want_success) {
      EXPECT_EQ(out.result, c.want_calls * 10);
      EXPECT_FALSE(out.err.has_value());
    } else {
      EXPECT_FALSE(out.result.has_value());
      ASSERT_TRUE(out.err.has_value());
      EXPECT_EQ(out.err->Text(), "err " + std::to_string(c.want_calls));
    }
    // The job has ended and no task waits on the clock.
    EXPECT_EQ(clock->Waiters(), 0u);
  }
}

TEST(RetryTest, FirstSuccessStartsNoJob) {
  auto clock = std::make_shared<FakeClock>();
  RetryRun rec;
  auto out = ExecuteWithRetry<std::string>(zv::Context::Background(), rec.Log(), "", "j",
                                           []() -> Result<std::string> { return std::string("ok"); }, 3, 1s, clock);
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.result, "ok");
  EXPECT_EQ(clock->Waiters(), 0u);
}

TEST(RetryTest, LogContextBlank) {
  const struct {
    const char* log_context;
    const char* want_first;
  } cases[] = {
      {"", "e. Retrying..."},
      {" [x] ", " [x] e. Retrying..."},
      {"[RETRY] Initiating database connection: ", " [RETRY] Initiating database connection: e. Retrying..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_context);
    auto clock = std::make_shared<FakeClock>();
    RetryRun rec;
    RunWithTicks<int>(clock, [&] {
      return ExecuteWithRetry<int>(zv::Context::Background(), rec.Log(), c.log_context, "j",
                                   []() -> Result<int> { return Fail(zv::Error("e")); }, 2, 1s, clock);
    }, 1s);
    ASSERT_EQ(rec.lines.size(), 2u);
    EXPECT_EQ(rec.lines[0], c.want_first);
    EXPECT_EQ(rec.lines[1], c.want_first);  // the blank is added once
  }
}

TEST(RetryTest, NonPositiveIntervalFailsAfterTheFirstTry) {
  RetryRun rec;
  int calls = 0;
  auto out = ExecuteWithRetry<int>(zv::Context::Background(), rec.Log(), "", "j", [&]() -> Result<int> {
    ++calls;
    return Fail(zv::Error("down"));
  }, 5, 0s);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(out.success);
  ASSERT_TRUE(out.err.has_value());
  EXPECT_EQ(out.err->Text(), "retry j: interval 0s is not positive: down");
}

TEST(RetryTest, CallerContextEndsTheRetry) {
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  RetryRun rec;
  std::atomic<int> calls{0};
  RetryOutcome<int> out;
  std::thread runner([&] {
    out = ExecuteWithRetry<int>(ctx, rec.Log(), "", "j", [&]() -> Result<int> {
      ++calls;
      return Fail(zv::Error("down"));
    }, 0, 1s, clock);
  });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2; }));
  cancel();
  runner.join();
  EXPECT_FALSE(out.success);
  ASSERT_TRUE(out.err.has_value());
  EXPECT_TRUE(out.err->Is(zv::ContextCanceled()));
}

}  // namespace
}  // namespace zv::metadata::util::jobs
