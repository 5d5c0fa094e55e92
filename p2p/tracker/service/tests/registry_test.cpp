// The peer registry: registrations, reports, availability and Refresh.
#include <gtest/gtest.h>

#include "p2p/common/testing/doubles.h"
#include "p2p/common/util/misc.h"
#include "p2p/tracker/service/peer_service.h"
#include "p2p/tracker/service/tests/doubles.h"

namespace zv::p2p::tracker::service {
namespace {

using namespace std::chrono_literals;

class TestConductor final : public NetworkInspectService {
 public:
  std::optional<pb::PeerNetworkInspectDescriptor> AssignTest(const zv::Context&, const std::string& url) override {
    if (url != "10.0.0.1:8088") return std::nullopt;
    pb::PeerNetworkInspectDescriptor d;
    d.set_name("speed");
    return d;
  }
};

pb::File MakeFile(std::string name, std::string bitfield, std::int64_t size, std::string checksum) {
  pb::File f;
  f.set_filename(std::move(name));
  f.set_bitfield(std::move(bitfield));
  f.set_size(size);
  f.set_checksum(std::move(checksum));
  return f;
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    registry_ = NewPeerService(testing::Config(), loggers_, nullptr, auth_, std::make_shared<TestConductor>(), env_);
  }
  void Register(const std::string& url, std::vector<pb::File> files = {}) {
    ASSERT_TRUE(registry_->RegisterPeer(ctx_, url, files, 10, 1 << 20, "1.0"));
  }
  std::optional<FileSnapshot> FileOf(const std::string& url, const std::string& name) {
    for (const auto& p : registry_->GetPeerSnapshots(ctx_, false)) {
      if (p.Url != url) continue;
      for (const auto& f : p.FileSnapshots) {
        if (f.filename == name) return f;
      }
    }
    return std::nullopt;
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  std::shared_ptr<testing::Auth> auth_ = std::make_shared<testing::Auth>();
  std::shared_ptr<testing::ManualEnvironment> env_ = std::make_shared<testing::ManualEnvironment>();
  std::shared_ptr<PeerService> registry_;
};

TEST_F(RegistryTest, ReportedPiecesGrowTheBitfield) {
  Register("p:1");
  struct Step {
    std::int64_t piece;
    std::string bitfield;
  };
  for (const auto& s : std::vector<Step>{{0, "\x01"}, {9, std::string("\x01\x02", 2)}, {3, std::string("\x09\x02", 2)}}) {
    SCOPED_TRACE(s.piece);
    ASSERT_TRUE(registry_->ReportPiece(ctx_, "p:1", "repo/a.bin", "\xab", s.piece));
    auto f = FileOf("p:1", "repo/a.bin");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->bitfield, s.bitfield);
    EXPECT_FALSE(f->IsFinished());
  }
  EXPECT_EQ(FileOf("p:1", "repo/a.bin")->GetSizeDownloaded(), 3 * 2097152);
  EXPECT_EQ(FileOf("p:1", "repo/a.bin")->packageType, "Generic");
}

TEST_F(RegistryTest, PieceNumbersOutsideTheBoundAreRefusedAndRecordNothing) {
  Register("p:1");
  for (std::int64_t n : {std::int64_t{-1}, kMaxPieces, std::int64_t{1} << 40}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(registry_->ReportPiece(ctx_, "p:1", "big", "\x01", n));
    EXPECT_FALSE(FileOf("p:1", "big"));
  }
  ASSERT_TRUE(registry_->ReportPiece(ctx_, "p:1", "big", "\x01", kMaxPieces - 1));
  EXPECT_EQ(FileOf("p:1", "big")->bitfield.size(), static_cast<size_t>(kMaxBitfieldBytes));
}

TEST_F(RegistryTest, BitfieldsPastTheBoundAreLeftOutOrRefused) {
  const std::string too_long(kMaxBitfieldBytes + 1, '\xff');
  Register("p:1", {MakeFile("ok", "\x01", 0, "\x01"), MakeFile("huge", too_long, 0, "\x01")});
  EXPECT_TRUE(FileOf("p:1", "ok"));
  EXPECT_FALSE(FileOf("p:1", "huge"));
  EXPECT_FALSE(registry_->ReportFile(ctx_, "p:1", "huge", "\x01", too_long, 0));
  EXPECT_FALSE(FileOf("p:1", "huge"));
  EXPECT_TRUE(registry_->ReportFile(ctx_, "p:1", "fits", "\x01", std::string(kMaxBitfieldBytes, '\xff'), 0));
}

TEST_F(RegistryTest, FilesPerPeerAreBounded) {
  std::vector<pb::File> files;
  for (size_t i = 0; i <= kMaxFilesPerPeer; ++i) files.push_back(MakeFile("f" + std::to_string(i), "", 1, "\x01"));
  Register("p:1", files);
  EXPECT_EQ(registry_->GetPeerSnapshots(ctx_, false)[0].FileSnapshots.size(), kMaxFilesPerPeer);
  const std::string last = "f" + std::to_string(kMaxFilesPerPeer);
  EXPECT_FALSE(registry_->ReportPiece(ctx_, "p:1", last, "\x01", 0));
  EXPECT_FALSE(registry_->ReportFile(ctx_, "p:1", last, "\x01", "", 1));
  EXPECT_TRUE(registry_->ReportPiece(ctx_, "p:1", "f0", "\x01", 0));  // held already
  ASSERT_TRUE(registry_->DeleteFile(ctx_, "p:1", "f0"));
  EXPECT_TRUE(registry_->ReportPiece(ctx_, "p:1", last, "\x01", 0));
}

TEST_F(RegistryTest, RegistrationSkipsFilesWithoutChecksumAndCountsThemInTheLog) {
  Register("p:1", {MakeFile("a", "\x01", 0, ""), MakeFile("b", "\x01", 0, "")});
  ASSERT_EQ(registry_->GetPeerSnapshots(ctx_, false).size(), 1u);
  EXPECT_TRUE(registry_->GetPeerSnapshots(ctx_, false)[0].FileSnapshots.empty());
  EXPECT_TRUE(loggers_.log->Has("Registered a new peer p:1 (1.0) with 2 files. Number of alive peers: 1"));
}

TEST_F(RegistryTest, SecondRegistrationReplacesFilesAndLimits) {
  Register("p:1", {MakeFile("a", "\x01", 0, "\x01")});
  ASSERT_TRUE(registry_->RegisterPeer(ctx_, "p:1", {MakeFile("b/../c", "", 7, "\x02")}, 3, 99, "2"));
  auto peers = registry_->GetPeerSnapshots(ctx_, false);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].CacheMaxFiles, 3);
  EXPECT_EQ(peers[0].CacheMaxBytes, 99);
  ASSERT_EQ(peers[0].FileSnapshots.size(), 1u);
  EXPECT_EQ(peers[0].FileSnapshots[0].filename, "b/c");  // ".." removed
  EXPECT_TRUE(peers[0].FileSnapshots[0].IsFinished());
}

TEST_F(RegistryTest, ReportFileKeepsThePackageTypeAndDeleteFileForgets) {
  Register("p:1");
  auto docker = common::packagetype::ContextWithPackageType(ctx_, "Docker");
  ASSERT_TRUE(registry_->ReportPiece(docker, "p:1", "img", "\x01", 0));
  ASSERT_TRUE(registry_->ReportFile(ctx_, "p:1", "img", "\x01", "\x03", 4000000));
  auto f = FileOf("p:1", "img");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->packageType, "Docker");
  EXPECT_EQ(f->GetSizeDownloaded(), 4000000);
  // A piece of a complete file sets its bit; the entry stays complete.
  ASSERT_TRUE(registry_->ReportPiece(ctx_, "p:1", "img", "\x01", 2));
  EXPECT_EQ(FileOf("p:1", "img")->bitfield, "\x07");
  EXPECT_TRUE(FileOf("p:1", "img")->IsFinished());
  ASSERT_TRUE(registry_->DeleteFile(ctx_, "p:1", "img"));
  EXPECT_FALSE(FileOf("p:1", "img"));
}

TEST_F(RegistryTest, AvailabilityFollowsTheLeeway) {
  Register("p:1");
  env_->Advance(30s);
  EXPECT_EQ(registry_->GetPeersCount(true), 1);  // exactly the leeway ago: available
  env_->Advance(1ns);
  EXPECT_EQ(registry_->GetPeersCount(true), 0);
  EXPECT_EQ(registry_->GetPeersCount(false), 1);
  EXPECT_TRUE(registry_->GetPeerSnapshots(ctx_, true).empty());
  ASSERT_TRUE(registry_->PeerAvailable(ctx_, "p:1"));
  EXPECT_EQ(registry_->GetPeersCount(true), 1);
  ASSERT_TRUE(registry_->PeerUnavailable(ctx_, "p:1"));
  EXPECT_EQ(registry_->GetPeersCount(true), 0);  // at once, without time passing
  ASSERT_TRUE(registry_->PeerAvailable(ctx_, "p:1"));
  EXPECT_EQ(registry_->GetPeersCount(true), 1);
}

TEST_F(RegistryTest, UnknownPeers) {
  EXPECT_TRUE(registry_->ReportPiece(ctx_, "ghost", "f", "\x01", 0));
  EXPECT_TRUE(registry_->ReportFile(ctx_, "ghost", "f", "\x01", "\x01", 0));
  EXPECT_TRUE(registry_->DeleteFile(ctx_, "ghost", "f"));
  for (auto r : {registry_->PeerAvailable(ctx_, "ghost").error(), registry_->PeerUnavailable(ctx_, "ghost").error()}) {
    EXPECT_EQ(r.Text(), "peer isn't recognized");
  }
  EXPECT_EQ(registry_->GetPeersCount(false), 0);
}

TEST_F(RegistryTest, RefreshForgetsPeersButNotTrackerPeers) {
  Register("p:1");
  ASSERT_TRUE(registry_->TrackerPeerAvailable(ctx_, "t2:8852"));
  registry_->Refresh(ctx_);
  EXPECT_TRUE(loggers_.log->Has("warn Deleting all peers"));
  auto r = registry_->PeerAvailable(ctx_, "p:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "peer isn't recognized");
  EXPECT_EQ(registry_->GetPeersCount(false), 0);
}

TEST_F(RegistryTest, RefusedTokensChangeNothing) {
  Register("p:1");
  auth_->refused_peers = {"p:1", "p:2"};
  EXPECT_FALSE(registry_->RegisterPeer(ctx_, "p:2", {}, 0, 0, ""));
  EXPECT_FALSE(registry_->ReportPiece(ctx_, "p:1", "f", "\x01", 0));
  EXPECT_FALSE(registry_->ReportFile(ctx_, "p:1", "f", "\x01", "\x01", 1));
  EXPECT_FALSE(registry_->PeerAvailable(ctx_, "p:1"));
  EXPECT_FALSE(registry_->TrackerPeerAvailable(ctx_, "p:1"));
  EXPECT_EQ(registry_->GetPeersCount(false), 1);
  EXPECT_FALSE(FileOf("p:1", "f"));
}

TEST_F(RegistryTest, PeerAvailableCarriesTheAssignedTest) {
  Register("10.0.0.1:8088");
  Register("10.0.0.2:8088");
  auto with = registry_->PeerAvailable(ctx_, "10.0.0.1:8088");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->test_descriptor().name(), "speed");
  auto without = registry_->PeerAvailable(ctx_, "10.0.0.2:8088");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->has_test_descriptor());
}

}  // namespace
}  // namespace zv::p2p::tracker::service
