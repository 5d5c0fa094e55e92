#include "metadata/base/db/connection_semaphore.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/context_keys.h"
#include "platform/testing/sync.h"

namespace zv::metadata::base::db {
namespace {

using namespace std::chrono_literals;
using commons::log::testing::RecordingLogger;

constexpr auto kWait = 100ms;

std::string ErrorText(const Status& s) { return s ? "<ok>" : s.error().Text(); }

using platform::testing::Eventually;

struct Fixture {
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<SharedConnectionSemaphore> shared;
  explicit Fixture(int slots) : shared(NewSharedConnectionSemaphore(logger, slots, kWait)) {}
};

TEST(ConnectionSemaphoreTest, SharedOutcomes) {
  const zv::Context ro = zv::Context::Background().WithValue(kReadOnly, true);
  struct Case {
    const char* name;
    zv::Context ctx;
    bool cancelled;
    std::string want;
  };
  auto [cancelled, cancel] = WithCancel(ro);
  cancel();
  const Case cases[] = {
      {"writer refused", zv::Context::Background(), false, "reached maximum number of connections"},
      {"reader times out", ro, false, "acquiring readonly connection aborted - reached timeout (100ms)"},
      {"reader cancelled", cancelled, true, "acquiring readonly connection aborted - context cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(2);
    ASSERT_TRUE(AcquireConnection(zv::Context::Background(), *f.shared));
    ASSERT_TRUE(AcquireConnection(zv::Context::Background(), *f.shared));
    EXPECT_EQ(ErrorText(AcquireConnection(c.ctx, *f.shared)), c.want);
    EXPECT_EQ(f.shared->String(), "0");
    f.shared->DoneWithConnection(c.ctx);
    f.shared->DoneWithConnection(c.ctx);
    EXPECT_EQ(f.shared->String(), "2");
  }
}

TEST(ConnectionSemaphoreTest, ReaderWaitsForAReleasedSlot) {
  auto logger = std::make_shared<RecordingLogger>();
  auto shared = NewSharedConnectionSemaphore(logger, 1, 60s);
  ASSERT_TRUE(shared->TryGetConnection(zv::Context::Background()));
  const zv::Context ro = zv::Context::Background().WithValue(kReadOnly, true);
  auto reader = std::async(std::launch::async, [&] { return AcquireConnection(ro, *shared); });
  ASSERT_TRUE(Eventually([&] { return !logger->Matching("Acquiring readonly connection. about 0 left").empty(); }));
  shared->DoneWithConnection(ro);
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ErrorText(reader.get()), "<ok>");
  EXPECT_TRUE(logger->Has("trace Acquired readonly connection. about 0 left")) << logger->All();
  EXPECT_TRUE(logger->Has("trace Released connection. about ")) << logger->All();
  // The released slot is the reader's now: nobody else gets one.
  EXPECT_EQ(ErrorText(shared->TryGetConnection(zv::Context::Background())), "reached maximum number of connections");
}

TEST(ConnectionSemaphoreTest, ChildLimitsAndString) {
  Fixture f(100);
  auto bg = zv::Context::Background();
  ASSERT_TRUE(f.shared->TryGetConnection(bg));
  ASSERT_TRUE(f.shared->TryGetConnection(bg));
  zv::Context ctx = WithChildConnectionSemaphore(bg, f.logger, 2, kWait, f.shared);
  auto child = GetConnectionSemaphore(ctx, f.shared);
  ASSERT_NE(child, f.shared);
  EXPECT_EQ(GetConnectionSemaphore(bg, f.shared), f.shared);
  ASSERT_TRUE(AcquireConnection(ctx, *child));
  EXPECT_EQ(child->String(), "1/97");
  ASSERT_TRUE(AcquireConnection(ctx, *child));
  // The third is refused (writer) or times out (reader) though the shared one has room.
  EXPECT_EQ(ErrorText(AcquireConnection(ctx, *child)), "reached maximum number of connections");
  EXPECT_EQ(ErrorText(AcquireConnection(ctx.WithValue(kReadOnly, true), *child)),
            "acquiring readonly connection aborted - reached timeout (100ms)");
  EXPECT_EQ(child->String(), "0/96");
  child->DoneWithConnection(ctx);
  child->DoneWithConnection(ctx);
  EXPECT_EQ(child->String(), "2/98");
}

TEST(ConnectionSemaphoreTest, ChildGivesItsOwnSlotBackWhenTheSharedOneIsRefused) {
  Fixture f(1);
  auto bg = zv::Context::Background();
  ASSERT_TRUE(f.shared->TryGetConnection(bg));
  zv::Context ctx = WithChildConnectionSemaphore(bg, f.logger, 2, kWait, f.shared);
  auto child = GetConnectionSemaphore(ctx, f.shared);
  EXPECT_EQ(ErrorText(child->TryGetConnection(ctx)), "reached maximum number of connections");
  EXPECT_EQ(ErrorText(child->WaitForConnection(ctx)), "acquiring readonly connection aborted - reached timeout (100ms)");
  EXPECT_EQ(child->String(), "2/0");
}

// A task waiting for its context's own limit holds no shared slot meanwhile,
// so other requests still get one.
TEST(ConnectionSemaphoreTest, ChildWaiterHoldsNoSharedSlot) {
  auto logger = std::make_shared<RecordingLogger>();
  auto shared = NewSharedConnectionSemaphore(logger, 2, 60s);
  auto [base, cancel] = WithCancel(zv::Context::Background().WithValue(kReadOnly, true));
  zv::Context ctx = WithChildConnectionSemaphore(base, logger, 1, 60s, shared);
  auto child = GetConnectionSemaphore(ctx, shared);
  ASSERT_TRUE(AcquireConnection(ctx, *child));
  EXPECT_EQ(child->String(), "0/1");
  auto waiter = std::async(std::launch::async, [&] { return AcquireConnection(ctx, *child); });
  ASSERT_TRUE(Eventually([&] { return !logger->Matching("Acquiring readonly connection. about 0 left").empty(); }));
  EXPECT_EQ(shared->String(), "1");
  EXPECT_TRUE(shared->TryGetConnection(zv::Context::Background()));
  cancel();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ErrorText(waiter.get()), "acquiring readonly connection aborted - context cancelled");
  shared->DoneWithConnection(ctx);
  child->DoneWithConnection(ctx);
  EXPECT_EQ(child->String(), "1/2");
}

}  // namespace
}  // namespace zv::metadata::base::db
