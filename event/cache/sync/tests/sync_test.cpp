#include "event/cache/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "commons/log/testing/recording_logger.h"
#include "platform/context/tasks.h"
#include "platform/testing/sync.h"

namespace zv::event::cache::sync {
namespace {

using namespace std::chrono_literals;
using platform::testing::Eventually;

class CacheRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = zv::WithCancel(zv::WithTaskOwner(zv::Context::Background(), owner_));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    cancel_();
    owner_->Join();
  }

  cacheInitializer Init(std::chrono::nanoseconds interval, std::function<bool(const zv::Context&)> sync) {
    cacheInitializer init;
    init.interval = interval;
    init.intervalDuringStartup = 20ms;
    init.logger = logger_;
    init.syncCache = std::move(sync);
    init.name = "Proxy";
    return init;
  }

  std::shared_ptr<zv::TaskOwner> owner_ = std::make_shared<zv::TaskOwner>();
  zv::Context ctx_ = zv::Context::Background();
  std::function<void()> cancel_;
  std::shared_ptr<commons::log::testing::RecordingLogger> logger_ =
      std::make_shared<commons::log::testing::RecordingLogger>();
};

TEST_F(CacheRoutineTest, IntervalWarnings) {
  struct Case {
    std::chrono::nanoseconds interval;
    bool disabled;
    const char* low;
  };
  const Case cases[] = {
      {0s, true, nullptr},
      {-1s, true, nullptr},
      {500ms, false, "Proxy cache synchronization interval is very low (500ms), consider increasing it"},
      {1s, false, "Proxy cache synchronization interval is very low (1s), consider increasing it"},
      {2s, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    logger_ = std::make_shared<commons::log::testing::RecordingLogger>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    InitCacheRoutine(ctx_, Init(c.interval, [calls](const zv::Context&) { return ++*calls > 0; }), nullptr);
    EXPECT_EQ(logger_->Has(std::string("warn ") + "Proxy cache synchronization is disabled (interval <= 0)"), c.disabled);
    if (c.disabled) {
      EXPECT_EQ(owner_->Pending(), 0u) << "a disabled cache starts no routine";
    } else {
      EXPECT_TRUE(Eventually([&] { return *calls >= 1; }));
    }
    if (c.low) {
      EXPECT_TRUE(logger_->Has(c.low)) << logger_->All();
    } else {
      EXPECT_FALSE(logger_->Has("is very low"));
    }
  }
}

TEST_F(CacheRoutineTest, FirstFillIsRetriedUntilItSucceedsThenRefreshes) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  InitCacheRoutine(ctx_, Init(30ms, [calls](const zv::Context&) { return ++*calls >= 4; }), nullptr);
  EXPECT_TRUE(Eventually([&] { return *calls >= 7; }));
  EXPECT_TRUE(logger_->Has("Proxy cache synchronization started"));
}

TEST_F(CacheRoutineTest, AThrowingSyncIsLoggedAndTheRoutineGoesOn) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  InitCacheRoutine(ctx_, Init(20ms, [calls](const zv::Context&) -> bool {
                     const int n = ++*calls;
                     if (n == 1 || n == 3) throw std::runtime_error("boom");
                     return true;
                   }),
                   nullptr);
  EXPECT_TRUE(Eventually([&] { return *calls >= 5; }));
  EXPECT_EQ(logger_->Matching("Proxy cache synchronization exited abnormally with error: boom").size(), 2u);
}

TEST_F(CacheRoutineTest, TheEndOfTheContextEndsTheRoutineAndClosesItsSpan) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto spans = std::make_shared<std::atomic<int>>(0);
  auto closed = std::make_shared<std::atomic<int>>(0);
  startSpanFromContext span = [spans, closed](const zv::Context& ctx, const std::string& name) {
    EXPECT_EQ(name, "Proxy");
    ++*spans;
    return std::pair<zv::Context, std::function<void()>>{ctx, [closed] { ++*closed; }};
  };
  // A long interval: the routine is waiting when the context ends.
  InitCacheRoutine(ctx_, Init(1h, [calls](const zv::Context&) { return ++*calls > 0; }), span);
  ASSERT_TRUE(Eventually([&] { return *calls == 1; }));
  cancel_();
  owner_->Join();
  EXPECT_EQ(*spans, 1);
  EXPECT_EQ(*closed, 1);
  EXPECT_TRUE(logger_->Has("Proxy cache synchronization exited gracefully"));
}

TEST_F(CacheRoutineTest, AFirstFillThatNeverSucceedsEndsWithTheContext) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  InitCacheRoutine(ctx_, Init(1h, [calls](const zv::Context&) { return ++*calls < 0; }), nullptr);
  ASSERT_TRUE(Eventually([&] { return *calls >= 3; }));
  cancel_();
  owner_->Join();
  EXPECT_TRUE(logger_->Has("Proxy cache synchronization exited gracefully"));
}

}  // namespace
}  // namespace zv::event::cache::sync
