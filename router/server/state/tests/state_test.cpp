#include "router/server/state/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/testing/sync.h"


namespace zv::router::server::state {
namespace {

using platform::testing::Gate;

TEST(StateText, NamesEveryValueAndUnknownOutside) {
  const struct {
    int id;
    const char* text;
  } cases[] = {{0, "UNKNOWN"}, {1, "STARTING"}, {2, "STARTED"}, {3, "STOPPING"},
               {4, "STOPPED"}, {7, "UNKNOWN"},  {-1, "UNKNOWN"}};
  for (const auto& c : cases) EXPECT_EQ(StateText(c.id), c.text) << c.id;
}

zv::Status Ok(const zv::Context&) { return zv::Ok(); }

// Predicates as seen from inside the start and stop functions and after them.
TEST(ServerState, PredicatesFollowTheLifecycle) {
  auto s = NewServerState();
  auto check = [&](int id, bool can_start, bool closing, bool running) {
    EXPECT_EQ(s->getId(), id);
    EXPECT_EQ(s->CanStart(), can_start) << StateText(id);
    EXPECT_EQ(s->IsClosed(), can_start) << StateText(id);
    EXPECT_EQ(s->IsClosing(), closing) << StateText(id);
    EXPECT_EQ(s->IsRunning(), running) << StateText(id);
  };
  check(kUnknown, true, false, false);
  ASSERT_TRUE(s->Start(zv::Context::Background(), [&](const zv::Context&) {
    check(kStarting, false, false, false);
    return zv::Ok();
  }));
  check(kStarted, false, false, true);
  s->Stop(zv::Context::Background(), [&](const zv::Context&) { check(kStopping, false, true, false); });
  check(kStopped, true, false, false);
  // A stopped server starts again.
  ASSERT_TRUE(s->Start(zv::Context::Background(), Ok));
  check(kStarted, false, false, true);
}

TEST(ServerState, FailingStartGoesBackToUnknown) {
  auto s = NewServerState();
  auto st = s->Start(zv::Context::Background(), [](const zv::Context&) -> zv::Status {
    return zv::Fail(zv::Error("listen tcp: address already in use"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "listen tcp: address already in use");
  EXPECT_EQ(s->getId(), kUnknown);
  EXPECT_TRUE(s->CanStart());
  EXPECT_TRUE(s->IsClosed());
  EXPECT_FALSE(s->IsRunning());
}

TEST(ServerState, SecondStartIsRefusedWhileStartedOrStopping) {
  auto s = NewServerState();
  ASSERT_TRUE(s->Start(zv::Context::Background(), Ok));
  int runs = 0;
  auto st = s->Start(zv::Context::Background(), [&](const zv::Context&) {
    ++runs;
    return zv::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "can't start server due to current state: STARTED");
  s->Stop(zv::Context::Background(), [&](const zv::Context&) {
    auto inner = s->Start(zv::Context::Background(), Ok);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().Text(), "can't start server due to current state: STOPPING");
  });
  EXPECT_EQ(runs, 0);
}

TEST(ServerState, StopWithoutStartDoesNothing) {
  auto s = NewServerState();
  int stops = 0;
  s->Stop(zv::Context::Background(), [&](const zv::Context&) { ++stops; });
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(s->getId(), kUnknown);
}

// Two stops racing (the cancellation task and another caller) run the stop
// function once; the loser sees STOPPING and ignores the call.
TEST(ServerState, ConcurrentStopsRunTheStopFunctionOnce) {
  auto s = NewServerState();
  ASSERT_TRUE(s->Start(zv::Context::Background(), Ok));
  std::atomic<int> stops{0};
  Gate entered, release;
  std::thread first([&] {
    s->Stop(zv::Context::Background(), [&](const zv::Context&) {
      ++stops;
      entered.Open();
      release.Wait();
    });
  });
  ASSERT_TRUE(entered.Wait());
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] { s->Stop(zv::Context::Background(), [&](const zv::Context&) { ++stops; }); });
  }
  for (auto& t : others) t.join();
  release.Open();
  first.join();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_EQ(s->getId(), kStopped);
  s->Stop(zv::Context::Background(), [&](const zv::Context&) { ++stops; });
  EXPECT_EQ(stops.load(), 1);
}

TEST(ServerState, ConcurrentStartsRunTheStartFunctionOnce) {
  auto s = NewServerState();
  std::atomic<int> starts{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto st = s->Start(zv::Context::Background(), [&](const zv::Context&) {
        ++starts;
        return zv::Ok();
      });
      if (!st) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

}  // namespace
}  // namespace zv::router::server::state
