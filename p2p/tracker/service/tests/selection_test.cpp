// Peer selection: who is offered, in which order, with which checksum and
// size, and when first requests are slowed down.
#include <gtest/gtest.h>

#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/service/peer_service.h"
#include "p2p/tracker/service/tests/doubles.h"

namespace zv::p2p::tracker::service {
namespace {

using namespace std::chrono_literals;

const std::string kSha(32, '\x11');
const std::string kOtherSha(32, '\x22');
constexpr std::int64_t kMiB = 1048576;

class SelectionTest : public ::testing::Test {
 protected:
  void Build(config::TrackerConfigImpl raw = {}, bool with_provider = true) {
    raw.SelfAddress = "tracker:8852";
    registry_ = NewPeerService(testing::Config(raw), loggers_, with_provider ? provider_ : nullptr, auth_, nullptr,
                               env_);
  }
  void Seeder(const std::string& url, std::int64_t size = 5 * kMiB, const std::string& sha = kSha) {
    pb::File f;
    f.set_filename("repo/f.bin");
    f.set_size(size);
    f.set_checksum(sha);
    f.set_bitfield(common::byteutil::FullBitfieldForSize(size));
    ASSERT_TRUE(registry_->RegisterPeer(ctx_, url, {f}, 0, 0, ""));
  }
  void Downloader(const std::string& url, std::string bitfield = "\x01") {
    pb::File f;
    f.set_filename("repo/f.bin");
    f.set_checksum(kSha);
    f.set_bitfield(std::move(bitfield));
    ASSERT_TRUE(registry_->RegisterPeer(ctx_, url, {f}, 0, 0, ""));
  }
  void Requester() { ASSERT_TRUE(registry_->RegisterPeer(ctx_, "me:1", {}, 0, 0, "")); }
  static const pb::PeerInfo* Find(const pb::GetPeersInfoResponse& r, const std::string& url) {
    for (const auto& p : r.peers()) {
      if (p.client_url() == url) return &p;
    }
    return nullptr;
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  std::shared_ptr<testing::Auth> auth_ = std::make_shared<testing::Auth>();
  std::shared_ptr<testing::ManualEnvironment> env_ = std::make_shared<testing::ManualEnvironment>();
  std::shared_ptr<testing::Provider> provider_ = std::make_shared<testing::Provider>();
  std::shared_ptr<PeerService> registry_;
};

TEST_F(SelectionTest, SeedersLeadALimitedAnswer) {
  struct Case {
    int seeders, downloaders;
    size_t want_len, want_leading_seeders;
  };
  for (const auto& c : std::vector<Case>{{5, 30, 20, 5}, {25, 0, 20, 20}, {12, 30, 20, 10}, {0, 3, 3, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.seeders << " seeders, " << c.downloaders << " downloaders");
    Build({}, false);
    Requester();
    for (int i = 0; i < c.seeders; ++i) Seeder("s" + std::to_string(i) + ":1");
    for (int i = 0; i < c.downloaders; ++i) Downloader("d" + std::to_string(i) + ":1");
    for (int round = 0; round < 5; ++round) {
      auto r = registry_->GetMorePeers(ctx_, "me:1", "repo/f.bin", kSha);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->size(), c.want_len);
      for (size_t i = 0; i < r->size(); ++i) {
        const bool seeder = (*r)[i].peer_type() == pb::PeerInfo::SEEDER;
        EXPECT_EQ(seeder, i < c.want_leading_seeders) << "entry " << i;
      }
    }
  }
}

TEST_F(SelectionTest, DownloadersNeedEnoughPieces) {
  struct Case {
    std::string bitfield;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"", true},
      {std::string(2, '\0'), true},                                        // two bytes always qualify
      {std::string("\x3f") + std::string(9, '\0'), false},                 // 6 of 10 bytes
      {std::string("\x7f") + std::string(9, '\0'), true},                  // 7 of 10 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bitfield.size());
    Build({}, false);
    Requester();
    Downloader("d:1", c.bitfield);
    auto r = registry_->GetPeersInfo(ctx_, "me:1", "repo/f.bin", kSha);
    ASSERT_TRUE(r);
    EXPECT_EQ(Find(*r, "d:1") != nullptr, c.listed);
  }
}

TEST_F(SelectionTest, TrackerOfferedWhileFewSeedersHoldTheFile) {
  provider_->files["repo/f.bin"] = {5 * kMiB, kSha, {}};
  for (int seeders : {0, 1, 2}) {
    SCOPED_TRACE(seeders);
    Build();
    Requester();
    ASSERT_TRUE(registry_->TrackerPeerAvailable(ctx_, "t2:8852"));
    ASSERT_TRUE(registry_->TrackerPeerAvailable(ctx_, "t3:8852"));
    env_->Advance(31s);
    ASSERT_TRUE(registry_->TrackerPeerAvailable(ctx_, "t2:8852"));  // t3 is now unavailable
    ASSERT_TRUE(registry_->PeerAvailable(ctx_, "me:1"));
    for (int i = 0; i < seeders; ++i) Seeder("s" + std::to_string(i) + ":1", 3 * kMiB);
    auto r = registry_->GetPeersInfo(ctx_, "me:1", "repo/f.bin", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->checksum(), kSha);
    EXPECT_EQ(r->size(), 5 * kMiB);  // the tracker's size
    const bool offered = seeders < 2;
    EXPECT_EQ(Find(*r, "tracker:8852") != nullptr, offered);
    EXPECT_EQ(Find(*r, "t2:8852") != nullptr, offered);
    EXPECT_EQ(Find(*r, "t3:8852"), nullptr);
    if (offered) {
      EXPECT_EQ(Find(*r, "tracker:8852")->bitfield(), "\x07");
      EXPECT_EQ(Find(*r, "tracker:8852")->peer_type(), pb::PeerInfo::TRACKER);
      EXPECT_EQ(Find(*r, "t2:8852")->bitfield(), "\x07");
    }
    // A running download never gets the tracker.
    auto more = registry_->GetMorePeers(ctx_, "me:1", "repo/f.bin", kSha);
    ASSERT_TRUE(more);
    for (const auto& p : *more) EXPECT_NE(p.peer_type(), pb::PeerInfo::TRACKER);
  }
}

TEST_F(SelectionTest, AnotherChecksumKeepsTheTrackerOut) {
  provider_->files["repo/f.bin"] = {5 * kMiB, kSha, {}};
  Build();
  Requester();
  Seeder("s1:1", 7 * kMiB, kOtherSha);
  Seeder("s2:1", 9 * kMiB, kOtherSha);
  Downloader("s3:1");
  auto r = registry_->GetPeersInfo(ctx_, "me:1", "repo/f.bin", kOtherSha);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->checksum(), kOtherSha);
  EXPECT_EQ(r->size(), 9 * kMiB);  // the largest seeder's
  EXPECT_EQ(Find(*r, "tracker:8852"), nullptr);
}

TEST_F(SelectionTest, ARequestWithoutChecksumTrustsTheRepositoryOverPeers) {
  provider_->files["repo/f.bin"] = {5 * kMiB, kSha, {}};
  Build();
  Requester();
  // A peer reports a wrong checksum for the name; it must not steer anyone.
  Seeder("liar:1", 5 * kMiB, kOtherSha);
  auto r = registry_->GetPeersInfo(ctx_, "me:1", "repo/f.bin", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->checksum(), kSha);
  EXPECT_NE(Find(*r, "tracker:8852"), nullptr);

  // When the repository cannot tell, the checksum last reported is used.
  auto other = registry_->GetPeersInfo(ctx_, "me:1", "repo/absent.bin", "");
  ASSERT_TRUE(other);
  Seeder("s:1", kMiB, kOtherSha);
  pb::File f;
  f.set_filename("repo/absent.bin");
  f.set_size(kMiB);
  f.set_checksum(kOtherSha);
  ASSERT_TRUE(registry_->RegisterPeer(ctx_, "s:1", {f}, 0, 0, ""));
  auto recorded = registry_->GetPeersInfo(ctx_, "me:1", "repo/absent.bin", "");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->checksum(), kOtherSha);
  EXPECT_EQ(recorded->size(), kMiB);
}

TEST_F(SelectionTest, TheRequesterIsListedWhenItHoldsTheFile) {
  Build({}, false);
  Seeder("me:1");
  auto r = registry_->GetPeersInfo(ctx_, "me:1", "repo/f.bin", kSha);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->peers_size(), 1);
  EXPECT_EQ(r->peers(0).client_url(), "me:1");
}

TEST_F(SelectionTest, UnknownFileAnswersEmptyWithTheRequestedChecksum) {
  Build();
  Requester();
  auto r = registry_->GetPeersInfo(ctx_, "me:1", "repo/none", kSha);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peers_size(), 0);
  EXPECT_EQ(r->size(), 0);
  EXPECT_EQ(r->checksum(), kSha);
}

TEST_F(SelectionTest, RefusedRequests) {
  Build();
  auto unregistered = registry_->GetPeersInfo(ctx_, "me:1", "repo/f.bin", kSha);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().Text(), "peer me:1 did not register on this tracker");
  EXPECT_TRUE(loggers_.log->Has("warn Failed to get peers info for peer: peer me:1 did not register"));
  Requester();
  auth_->refuse_paths = true;
  EXPECT_FALSE(registry_->GetPeersInfo(ctx_, "me:1", "repo/f.bin", kSha));
  EXPECT_FALSE(registry_->GetMorePeers(ctx_, "me:1", "repo/f.bin", kSha));
}

TEST_F(SelectionTest, CrowdedFirstRequestsAreSlowedDown) {
  Build({}, false);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(registry_->RegisterPeer(ctx_, "p" + std::to_string(i), {}, 0, 0, ""));
  // Four first requests within the window: nobody waits.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(registry_->GetPeersInfo(ctx_, "p" + std::to_string(i), "f", kSha));
  EXPECT_TRUE(env_->Sleeps().empty());
  // The fifth (counting itself) sleeps from 5 ms up to but excluding 100 ms.
  env_->DrawHigh(true);
  ASSERT_TRUE(registry_->GetPeersInfo(ctx_, "p4", "f", kSha));
  ASSERT_EQ(env_->Sleeps().size(), 1u);
  EXPECT_EQ(env_->Sleeps()[0], 100ms - 1ns);
  EXPECT_TRUE(loggers_.log->Has("Slowing down peer p4 by"));
  env_->DrawHigh(false);
  ASSERT_TRUE(registry_->GetPeersInfo(ctx_, "p5", "f", kSha));
  ASSERT_EQ(env_->Sleeps().size(), 2u);
  EXPECT_GE(env_->Sleeps()[1], 5ms);
  EXPECT_LT(env_->Sleeps()[1], 100ms);
  // The same peer again within the window, and running downloads: no sleep.
  ASSERT_TRUE(registry_->GetPeersInfo(ctx_, "p4", "f", kSha));
  ASSERT_TRUE(registry_->GetMorePeers(ctx_, "p0", "f", kSha));
  EXPECT_EQ(env_->Sleeps().size(), 2u);
  // Once the window has passed, the crowd is gone.
  env_->Advance(11s);
  ASSERT_TRUE(registry_->GetPeersInfo(ctx_, "p3", "f", kSha));
  EXPECT_EQ(env_->Sleeps().size(), 2u);
}

TEST_F(SelectionTest, EqualSleepBoundsNeverSlowDown) {
  config::TrackerConfigImpl raw;
  raw.RateLimitSleepMinimum = 50ms;
  raw.RateLimitSleepMaximum = 50ms;
  Build(raw, false);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(registry_->RegisterPeer(ctx_, "p" + std::to_string(i), {}, 0, 0, ""));
    ASSERT_TRUE(registry_->GetPeersInfo(ctx_, "p" + std::to_string(i), "f", kSha));
  }
  EXPECT_TRUE(env_->Sleeps().empty());
}

}  // namespace
}  // namespace zv::p2p::tracker::service
