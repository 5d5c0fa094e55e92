// The registry under 64 threads registering, reporting and reading while
// Refresh swaps the registry: no reported bit is lost and every reader sees
// whole records.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/service/peer_service.h"
#include "p2p/tracker/service/tests/doubles.h"

namespace zv::p2p::tracker::service {
namespace {

constexpr int kThreads = 64;
constexpr int kPeers = 16;             // four threads share each peer
constexpr std::int64_t kPieces = 512;  // each thread reports its own quarter

TEST(RegistryConcurrencyTest, NoBitIsLostWhileRefreshRuns) {
  common::testing::Loggers loggers;
  auto auth = std::make_shared<testing::Auth>();
  auto registry = NewPeerService(testing::Config(), loggers, nullptr, auth, nullptr);
  const auto ctx = zv::Context::Background();
  auto peer = [](int t) { return "10.0.0." + std::to_string(t % kPeers) + ":8088"; };

  // Phase one: everything at once, Refresh included.
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    while (!stop) {
      registry->Refresh(ctx);
      std::this_thread::yield();
    }
  });
  std::barrier phase_two(kThreads + 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        if (!registry->RegisterPeer(ctx, peer(t), {}, 1, 1, "v")) ++failures;
        for (std::int64_t n = t / kPeers; n < kPieces; n += 4) {
          if (!registry->ReportPiece(ctx, peer(t), "f", "\x01", n)) ++failures;
        }
        for (const auto& s : registry->GetPeerSnapshots(ctx, false)) {
          for (const auto& f : s.FileSnapshots) {
            if (f.filename != "f" || f.bitfield.size() > kPieces / 8) ++failures;
          }
        }
      }
      phase_two.arrive_and_wait();  // the refresher stops here
      phase_two.arrive_and_wait();  // every peer is registered again
      for (std::int64_t n = t / kPeers; n < kPieces; n += 4) {
        if (!registry->ReportPiece(ctx, peer(t), "f", "\x01", n)) ++failures;
        if (n % 64 == 0) (void)registry->GetPeerSnapshots(ctx, true);
      }
    });
  }
  phase_two.arrive_and_wait();
  stop = true;
  refresher.join();
  registry->Refresh(ctx);
  for (int p = 0; p < kPeers; ++p) ASSERT_TRUE(registry->RegisterPeer(ctx, peer(p), {}, 1, 1, "v"));
  phase_two.arrive_and_wait();
  for (auto& w : workers) w.join();

  EXPECT_EQ(failures.load(), 0);
  auto snapshots = registry->GetPeerSnapshots(ctx, false);
  ASSERT_EQ(snapshots.size(), static_cast<size_t>(kPeers));
  for (const auto& s : snapshots) {
    SCOPED_TRACE(s.Url);
    ASSERT_EQ(s.FileSnapshots.size(), 1u);
    EXPECT_EQ(s.FileSnapshots[0].bitfield, common::byteutil::FullBitfieldForSize(kPieces * common::byteutil::kPieceSize));
  }
}

}  // namespace
}  // namespace zv::p2p::tracker::service
