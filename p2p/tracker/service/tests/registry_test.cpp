// The peer registry: registrations, reports, availability and Refresh.
#include <gtest/gtest.h>

#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/proto/grpc_error.h"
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

// The code a refusal carries on the wire.
template <class T>
std::optional<grpc::StatusCode> CodeOf(const zv::Result<T>& r) {
  if (r) return std::nullopt;
  return common::grpcerror::CodeOf(r.error());
}

// One peer's records, and all peers' together, stay within their bounds:
// reports past them are refused with RESOURCE_EXHAUSTED and record
// nothing; room given back (a deleted file, Refresh) can be taken again.
TEST_F(RegistryTest, MemoryIsBoundedPerPeerAndInTotal) {
  config::TrackerConfigImpl raw;
  raw.MaximumRegistryBytesPerPeer = 1 << 20;
  raw.MaximumRegistryBytes = 2 << 20;
  registry_ = NewPeerService(testing::Config(raw), loggers_, nullptr, auth_, nullptr, env_);
  // Each report of the last piece of a new file takes a 128 KiB bitfield.
  auto flood = [&](const std::string& url, int files) {
    int taken = 0;
    for (int i = 0; i < files; ++i) {
      auto r = registry_->ReportPiece(ctx_, url, "flood/" + url + "/" + std::to_string(i), "\x01", kMaxPieces - 1);
      if (r) {
        ++taken;
        continue;
      }
      EXPECT_EQ(CodeOf(r), grpc::StatusCode::RESOURCE_EXHAUSTED) << r.error().Text();
    }
    return taken;
  };
  Register("p:1");
  EXPECT_EQ(flood("p:1", 20), 7);  // 7 x 128 KiB and the records fit 1 MiB
  auto refused = registry_->ReportPiece(ctx_, "p:1", "flood/more", "\x01", kMaxPieces - 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("peer p:1 holds"), std::string::npos) << refused.error().Text();
  EXPECT_FALSE(FileOf("p:1", "flood/more"));
  EXPECT_EQ(CodeOf(registry_->ReportFile(ctx_, "p:1", "flood/file", "\x01", std::string(kMaxBitfieldBytes, 'x'), 0)),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  // Small reports still fit the peer's remaining room.
  EXPECT_TRUE(registry_->ReportPiece(ctx_, "p:1", "small", "\x01", 3));
  Register("p:2");
  EXPECT_EQ(flood("p:2", 20), 7);
  // The third peer finds the registry full.
  Register("p:3");
  EXPECT_LT(flood("p:3", 20), 3);
  refused = registry_->ReportPiece(ctx_, "p:3", "flood/more", "\x01", kMaxPieces - 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("registry is full"), std::string::npos) << refused.error().Text();
  std::vector<pb::File> many;
  for (int i = 0; i < 20; ++i) many.push_back(MakeFile("r" + std::to_string(i), std::string(kMaxBitfieldBytes, '\xff'), 0, "\x01"));
  EXPECT_EQ(CodeOf(registry_->RegisterPeer(ctx_, "p:4", many, 0, 0, "1.0")), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(CodeOf(registry_->TrackerPeerAvailable(ctx_, "t:" + std::string(1 << 20, 'x'))),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  // A deleted file's room is free again, for this peer or another.
  ASSERT_TRUE(registry_->DeleteFile(ctx_, "p:1", "flood/p:1/0"));
  EXPECT_TRUE(registry_->ReportPiece(ctx_, "p:3", "flood/again", "\x01", kMaxPieces - 1));
  // Refresh empties the registry, its bounds with it.
  registry_->Refresh(ctx_);
  Register("p:1");
  EXPECT_EQ(flood("p:1", 20), 7);
}

// The checksums recorded by file name outlive the reports and peers that
// brought them (a deleted file, Refresh). They are hints a report can bring
// back, so they give their room to peer records: ever new names reported
// and deleted never leave the registry refusing the records of peers.
TEST_F(RegistryTest, RecordedChecksumsGiveWayToPeerRecords) {
  config::TrackerConfigImpl raw;
  raw.MaximumRegistryBytesPerPeer = 64 << 10;
  raw.MaximumRegistryBytes = 64 << 10;
  registry_ = NewPeerService(testing::Config(raw), loggers_, nullptr, auth_, nullptr, env_);
  Register("p:1");
  // Some 600 names fill 64 KiB with their checksums; twice as many go past.
  for (int i = 0; i < 1200; ++i) {
    const std::string name = "churn/" + std::to_string(i);
    auto r = registry_->ReportPiece(ctx_, "p:1", name, "\x01", 0);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    ASSERT_TRUE(registry_->DeleteFile(ctx_, "p:1", name));
  }
  registry_->Refresh(ctx_);
  Register("p:2");
  // A 4 KiB bitfield: room the recorded checksums held.
  auto r = registry_->ReportPiece(ctx_, "p:2", "repo/a.bin", "\x01", 8 * 4096 - 1);
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(FileOf("p:2", "repo/a.bin"));
}

// A piece past the end of a file whose size the tracker knows has no
// place: the peer's own complete copy, or the repository's file of the
// same checksum, gives the size.
TEST_F(RegistryTest, PiecesPastTheKnownSizeAreRefused) {
  auto provider = std::make_shared<testing::Provider>();
  common::store::FileInfo info;
  info.Size = 5 * 2097152 + 1;  // six pieces
  info.Checksum = std::string(32, '\x07');
  provider->files["repo/known.bin"] = info;
  registry_ = NewPeerService(testing::Config(), loggers_, provider, auth_, nullptr, env_);
  Register("p:1", {MakeFile("repo/complete.bin", common::byteutil::FullBitfieldForSize(3 * 2097152), 3 * 2097152,
                            "\x01")});
  Register("p:2");
  ASSERT_TRUE(registry_->GetPeersInfo(ctx_, "p:2", "repo/known.bin", info.Checksum));
  struct Case {
    std::string url, file, checksum;
    std::int64_t piece;
    bool accepted;
  };
  const Case cases[] = {
      {"p:1", "repo/complete.bin", "\x01", 2, true},
      {"p:1", "repo/complete.bin", "\x01", 3, false},
      {"p:2", "repo/known.bin", info.Checksum, 5, true},
      {"p:2", "repo/known.bin", info.Checksum, 6, false},
      {"p:2", "repo/known.bin", info.Checksum, kMaxPieces - 1, false},
      // Another checksum under the same name: a file of unknown size.
      {"p:2", "repo/known.bin", std::string(32, '\x08'), 6, true},
      {"p:2", "repo/unknown.bin", "\x01", 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " piece " + std::to_string(c.piece));
    auto r = registry_->ReportPiece(ctx_, c.url, c.file, c.checksum, c.piece);
    if (c.accepted) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      EXPECT_EQ(CodeOf(r), grpc::StatusCode::OUT_OF_RANGE);
    }
  }
  // A checksum is a SHA-256; a long one is refused, not kept.
  EXPECT_EQ(CodeOf(registry_->ReportPiece(ctx_, "p:2", "repo/x", std::string(65, 'x'), 0)),
            grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(CodeOf(registry_->ReportFile(ctx_, "p:2", "repo/x", std::string(65, 'x'), "", 1)),
            grpc::StatusCode::INVALID_ARGUMENT);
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
  ASSERT_TRUE(registry_->ReportFile(ctx_, "p:1", "img", "\x01", "\x03", 5000000));  // three pieces
  auto f = FileOf("p:1", "img");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->packageType, "Docker");
  EXPECT_EQ(f->GetSizeDownloaded(), 5000000);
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
