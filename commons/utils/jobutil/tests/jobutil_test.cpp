#include "commons/utils/jobutil/jobutil.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/log/testing/recording_logger.h"
#include "platform/testing/sync.h"

namespace zv::commons::utils::jobutil {
namespace {

using log::testing::RecordingLogger;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using platform::testing::Eventually;
using platform::testing::Gate;

TEST(DoWithContextTest, ReturnsTheWorksValueOrError) {
  auto value = DoWithContext(zv::Context::Background(), [](const zv::Context&) -> zv::Result<int> { return 42; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);

  const zv::Error boom("boom");
  auto error = DoWithContext(zv::Context::Background(),
                             [boom](const zv::Context&) -> zv::Result<std::string> { return zv::Fail(boom); });
  ASSERT_FALSE(error.has_value());
  EXPECT_TRUE(error.error().Is(boom));

  auto status = DoWithContext(zv::Context::Background(), [](const zv::Context&) { return zv::Ok(); });
  EXPECT_TRUE(status.has_value());
}

// Nothing outlives the call: when it returns, the work has returned too.
TEST(DoWithContextTest, EndOfContextWinsAndTheWorkHasEndedWhenTheCallReturns) {
  struct Case {
    const char* name;
    bool ignores_the_end;  // finishes its own way after the end
  };
  for (const Case& c : {Case{"work that stops at the end", false}, Case{"work that finishes anyway", true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
    std::atomic<bool> finished{false};
    auto gate = std::make_shared<Gate>();
    std::thread canceller([&cancel, gate] {
      EXPECT_TRUE(gate->Wait());
      cancel();
    });
    auto result = DoWithContext(ctx, [&](const zv::Context& work_ctx) -> zv::Result<std::string> {
      gate->Open();
      work_ctx.Wait();
      if (c.ignores_the_end) std::this_thread::sleep_for(20ms);
      finished = true;
      return std::string("late value");
    });
    EXPECT_TRUE(finished.load());
    canceller.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "context canceled");
    EXPECT_TRUE(result.error().Is(zv::ContextCanceled()));
  }
}

TEST(DoWithContextTest, EndedContextRunsNoWork) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  bool ran = false;
  auto result = DoWithContext(ctx, [&ran](const zv::Context&) -> zv::Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(zv::ContextCanceled()));
  EXPECT_FALSE(ran);
}

TEST(DoWithContextTest, ExceptionOfTheWorkReachesTheWaitingCaller) {
  EXPECT_THROW(DoWithContext(zv::Context::Background(),
                             [](const zv::Context&) -> zv::Result<int> { throw std::runtime_error("work threw"); }),
               std::runtime_error);
}

TEST(RetryWithContextTest, SucceedsOnTheThirdAttemptAfterTwoWaits) {
  auto logger = std::make_shared<RecordingLogger>();
  int calls = 0;  // only the task touches it before the result is back
  auto result = RetryWithContext(zv::Context::Background(), logger, "job", 1ms,
                                 [&calls](const zv::Context&) -> zv::Result<int> {
                                   if (++calls < 3) return zv::Fail(zv::Error("not yet"));
                                   return 7;
                                 });
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(logger->Lines(),
              ElementsAre("[job] running retry attempt #1",
                          "[job] operation attempt #1 failed. retrying in 1ms. current error: not yet",
                          "[job] running retry attempt #2",
                          "[job] operation attempt #2 failed. retrying in 1ms. current error: not yet",
                          "[job] running retry attempt #3", "[job] finished successfully at retry attempt #3"));
}

TEST(RetryWithContextTest, WorksWithoutAValueAndWithoutALogger) {
  std::atomic<int> calls = 0;
  auto status = RetryWithContext(zv::Context::Background(), nullptr, "void", 0ms, [&calls](const zv::Context&) {
    return ++calls < 2 ? zv::Status(zv::Fail(zv::Error("again"))) : zv::Ok();
  });
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(calls.load(), 2);
}

TEST(RetryWithContextTest, NonRetryableErrorStopsAtOnceWithTheBareCause) {
  const zv::Error cause("fatal failure", zv::ErrorKind::kPermissionDenied);
  struct Case {
    const char* name;
    zv::Error returned;
  };
  const Case cases[] = {
      {"marked", NonRetryable(cause)},
      {"wrapped in another error", zv::Errorf("outer: %w", NonRetryable(cause))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = std::make_shared<RecordingLogger>();
    std::atomic<int> calls = 0;
    auto result = RetryWithContext(zv::Context::Background(), logger, "job", 1ms,
                                   [&](const zv::Context&) -> zv::Result<int> {
                                     ++calls;
                                     return zv::Fail(c.returned);
                                   });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(result.error().Text(), "fatal failure");
    EXPECT_TRUE(result.error().Is(cause));
    EXPECT_TRUE(result.error().Is(zv::ErrorKind::kPermissionDenied));
    EXPECT_EQ(result.error().As<NonRetryableError>(), nullptr);
    EXPECT_THAT(logger->Lines(), ElementsAre("[job] running retry attempt #1",
                                             "[job] operation attempt #1 failed with fatal error. current error: " +
                                                 c.returned.Text()));
  }
}

TEST(RetryWithContextTest, NonRetryableErrorAfterOrdinaryFailuresIsStillTheBareCause) {
  const zv::Error cause("already exists", zv::ErrorKind::kAlreadyExists);
  int calls = 0;
  auto result = RetryWithContext(zv::Context::Background(), nullptr, "job", 1ms, [&](const zv::Context&) -> zv::Result<int> {
    return zv::Fail(++calls < 3 ? zv::Error("revision conflict") : NonRetryable(cause));
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(result.error().Text(), "already exists");
  EXPECT_TRUE(result.error().Is(cause));
}

TEST(RetryWithContextTest, DeadlineReportsTheLastOrdinaryFailure) {
  static const zv::Error kLast("service unreachable", zv::ErrorKind::kUnavailable);
  auto [ctx, cancel] = zv::WithTimeout(zv::Context::Background(), 200ms);
  auto attempts = std::make_shared<std::atomic<int>>(0);
  auto result = RetryWithContext(ctx, log::NilLogger(), "job", 1ms, [attempts](const zv::Context& c) -> zv::Result<int> {
    // The first attempt fails at once, the later ones when the deadline has passed.
    if (++*attempts > 1) c.Wait();
    return zv::Fail(kLast);
  });
  cancel();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context deadline exceeded. last error: service unreachable");
  ASSERT_NE(result.error().Cause(), nullptr);
  EXPECT_TRUE(result.error().Cause()->Is(kLast));
  EXPECT_TRUE(result.error().Is(kLast));
}

TEST(RetryWithContextTest, EndedContextRunsNoAttempt) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  auto logger = std::make_shared<RecordingLogger>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto result = RetryWithContext(ctx, logger, "job", 1ms, [calls](const zv::Context&) -> zv::Result<int> {
    ++*calls;
    return 1;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context canceled");
  EXPECT_EQ(result.error().Cause(), nullptr);
  EXPECT_EQ(calls->load(), 0);
  EXPECT_TRUE(logger->Lines().empty());
}

// The end of the context cuts the wait between attempts short, and the call
// returns only once the attempt in flight has ended.
TEST(RetryWithContextTest, EndOfContextCutsTheWaitShortAndLeavesNothingRunning) {
  auto logger = std::make_shared<RecordingLogger>();
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  std::atomic<int> attempts{0};
  std::atomic<bool> in_attempt{false};
  std::thread canceller([&] {
    Eventually([&] { return attempts.load() == 1 && !in_attempt.load(); });
    cancel();
  });
  auto result = RetryWithContext(ctx, logger, "slow", 1h, [&](const zv::Context&) -> zv::Result<int> {
    in_attempt = true;
    ++attempts;
    in_attempt = false;
    return zv::Fail(zv::Error("late failure"));
  });
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "context canceled. last error: late failure");
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_THAT(logger->Lines(), ElementsAre("[slow] running retry attempt #1",
                                           "[slow] operation attempt #1 failed. retrying in 1h0m0s. current error: "
                                           "late failure"));
}

TEST(SleepWithContextTest, EndsWithTheTotalOrTheContext) {
  auto [cancelled, cancel] = zv::WithCancel(zv::Context::Background());
  cancel();
  auto [expired, cancel_expired] = zv::WithTimeout(zv::Context::Background(), 0ms);
  struct Case {
    const char* name;
    zv::Context ctx;
    std::chrono::nanoseconds total;
    std::chrono::nanoseconds interval;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"total passes", zv::Context::Background(), 25ms, 10ms, nullptr},
      {"zero total with an ended context", cancelled, 0ms, 10ms, nullptr},
      {"negative total", cancelled, -1s, 10ms, nullptr},
      {"cancelled, noticed after the first step", cancelled, 1h, 10ms, "context canceled"},
      {"deadline passed", expired, 1h, 10ms, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = SleepWithContext(c.ctx, c.total, c.interval);
    if (c.error == nullptr) {
      EXPECT_TRUE(status.has_value()) << status.error().Text();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Text(), c.error);
    }
  }
  cancel_expired();
}

TEST(SleepWithContextTest, CancelFromAnotherTaskEndsTheWait) {
  auto [ctx, cancel] = zv::WithCancel(zv::Context::Background());
  std::thread canceller([&cancel] { cancel(); });
  auto status = SleepWithContext(ctx, 1h, 10ms);
  canceller.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Is(zv::ContextCanceled()));
}

TEST(SleepWithContextDeathTest, IntervalBelowTenMillisecondsStopsTheProgram) {
  EXPECT_DEATH((void)SleepWithContext(zv::Context::Background(), 3s, 5ms),
               "invalid interval: 5ms; must be at least 10ms");
}

}  // namespace
}  // namespace zv::commons::utils::jobutil
