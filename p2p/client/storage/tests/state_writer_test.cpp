#include "p2p/client/storage/state_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <vector>

#include "platform/testing/sync.h"

namespace zv::p2p::client::storage {
namespace {

using platform::testing::Eventually;
using platform::testing::Gate;

// Longer than any test runs: a spaced write that waited for it would hang.
constexpr auto kForever = std::chrono::hours(1);

Snapshot Version(std::uint64_t v) {
  Snapshot s;
  s.version = v;
  return s;
}

// A write function that records the versions it wrote, can be held at its
// first call, and fails for the versions it is told to.
struct Disk {
  std::mutex mu;
  std::vector<std::uint64_t> written;
  std::set<std::uint64_t> failing;
  Gate entered;
  Gate release;
  bool hold_first = false;

  StateFileWriter::WriteFunc Func() {
    return [this](const Snapshot& s) -> zv::Status {
      bool first;
      {
        std::lock_guard lock(mu);
        first = written.empty();
        written.push_back(s.version);
      }
      if (first && hold_first) {
        entered.Open();
        release.Wait();
      }
      std::lock_guard lock(mu);
      if (failing.count(s.version) != 0) return zv::Fail(zv::Error("disk full"));
      return zv::Ok();
    };
  }
};

TEST(StateFileWriter, ChangesDuringAWriteBecomeOneWriteOfTheNewest) {
  Disk disk;
  disk.hold_first = true;
  StateFileWriter writer(disk.Func());
  auto first = writer.Submit(Version(1));
  disk.entered.Wait();
  // While version 1 is being written: four more changes, one out of order.
  std::vector<std::shared_ptr<StateFileWriter::Round>> later;
  for (std::uint64_t v : {2, 4, 3, 5}) later.push_back(writer.Submit(Version(v)));
  disk.release.Open();
  EXPECT_TRUE(writer.Wait(first));
  for (auto& r : later) EXPECT_TRUE(writer.Wait(r));
  std::lock_guard lock(disk.mu);
  EXPECT_EQ(disk.written, (std::vector<std::uint64_t>{1, 5}));
}

TEST(StateFileWriter, EachCallerGetsTheOutcomeOfTheWriteThatCoveredIt) {
  Disk disk;
  disk.hold_first = true;
  disk.failing = {3};
  StateFileWriter writer(disk.Func());
  auto ok = writer.Submit(Version(1));
  disk.entered.Wait();
  auto a = writer.Submit(Version(2));
  auto b = writer.Submit(Version(3));
  disk.release.Open();
  EXPECT_TRUE(writer.Wait(ok));
  EXPECT_FALSE(writer.Wait(a));  // covered by the failed write of 3
  EXPECT_FALSE(writer.Wait(b));
  EXPECT_FALSE(writer.LastStatus());
  // The next write succeeds and clears the failure.
  EXPECT_TRUE(writer.Write(Version(4)));
  EXPECT_TRUE(writer.LastStatus());
}

TEST(StateFileWriter, ManyCallersAtOnceShareWrites) {
  Disk disk;
  StateFileWriter writer(disk.Func());
  std::atomic<std::uint64_t> version = 0;
  std::vector<std::future<bool>> callers;
  for (int t = 0; t < 8; ++t) {
    callers.push_back(std::async(std::launch::async, [&] {
      bool ok = true;
      for (int i = 0; i < 50; ++i) ok = ok && writer.Write(Version(++version)).has_value();
      return ok;
    }));
  }
  for (auto& c : callers) EXPECT_TRUE(c.get());
  std::lock_guard lock(disk.mu);
  // Versions only grow, and the last change made is on disk.
  for (std::size_t i = 1; i < disk.written.size(); ++i) EXPECT_LT(disk.written[i - 1], disk.written[i]);
  EXPECT_EQ(disk.written.back(), 400u);
}

TEST(StateFileWriter, PendingChangesAreWrittenBeforeItStops) {
  Disk disk;
  disk.hold_first = true;
  {
    StateFileWriter writer(disk.Func());
    writer.Submit(Version(1));
    disk.entered.Wait();
    writer.Submit(Version(2));
    disk.release.Open();
  }
  std::lock_guard lock(disk.mu);
  EXPECT_EQ(disk.written, (std::vector<std::uint64_t>{1, 2}));
}

// With spacing, a write nobody waits for is held back after the previous
// one, and coalesced with what follows; a waiter or the stop writes it.
TEST(StateFileWriter, SpacedChangesWaitUnlessSomeoneWaitsOrItStops) {
  struct Case {
    const char* name;
    bool then_wait;  // a waited write follows; otherwise the writer stops
  };
  for (const Case& c : {Case{"a waiter", true}, Case{"the stop", false}}) {
    SCOPED_TRACE(c.name);
    Disk disk;
    {
      StateFileWriter writer(disk.Func(), std::chrono::duration_cast<std::chrono::milliseconds>(kForever));
      writer.Submit(Version(1));  // the first is not held back
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(disk.mu);
        return disk.written.size() == 1;
      }));
      auto held = writer.Submit(Version(2));
      writer.Submit(Version(3));
      {
        std::lock_guard lock(disk.mu);
        EXPECT_EQ(disk.written.size(), 1u);
      }
      if (c.then_wait) {
        EXPECT_TRUE(writer.Wait(held));
        std::lock_guard lock(disk.mu);
        EXPECT_EQ(disk.written, (std::vector<std::uint64_t>{1, 3}));
      }
    }
    std::lock_guard lock(disk.mu);
    EXPECT_EQ(disk.written, (std::vector<std::uint64_t>{1, 3}));
  }
}

}  // namespace
}  // namespace zv::p2p::client::storage
