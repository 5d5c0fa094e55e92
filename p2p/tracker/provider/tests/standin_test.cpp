// The piece provider over the replicator's repository-server blob store and
// the stand-in's repository: window reads as the repository server sees
// them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/byteutil/byteutil.h"
#include "p2p/common/testing/doubles.h"
#include "p2p/tracker/provider/provider.h"
#include "p2p/tracker/provider/tests/fake_store.h"
#include "platform/testing/temp_dir.h"
#include "replicator/store/store.h"
#include "testing/standin/standin.h"

namespace zv::p2p::tracker::provider {
namespace {

using common::byteutil::kPieceSize;
using common::store::BlobPart;
namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1048576;
constexpr std::string_view kPartsPath = "/api/binary/services/parts/";

class OverStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    zv::testing::standin::Options opts;
    opts.repository_folder = repo_.Path();
    auto s = zv::testing::standin::Standin::Start(opts);
    ASSERT_TRUE(s) << s.error().Text();
    standin_ = std::move(*s);
    auto token = standin_->IssueAdminToken("zvrp@test");
    ASSERT_TRUE(token);
    auto dtx = std::make_shared<replicator::config::FileBasedDtxConfig>(
        etc_.Path() + "/replicator.depotrix.yaml",
        replicator::config::DtxFileContent{standin_->RepositoryUrl(), *token, "node-1"});
    auto store = std::make_shared<replicator::store::DepotrixBlobStore>(
        dtx, std::make_shared<replicator::services::HttpClient>(replicator::services::TransportOptions{}));
    provider_ = NewPieceRetrieverConsumer(ctx_, config::NewTrackerConfig({}), loggers_, store);
  }
  // Puts a file of `size` bytes at `path`; returns its content.
  std::string Put(const std::string& path, std::int64_t size) {
    std::string content = testing::Content(size);
    fs::create_directories(fs::path(repo_.Path() + "/" + path).parent_path());
    std::ofstream(repo_.Path() + "/" + path, std::ios::binary) << content;
    sha_[path] = testing::FakeStore::Sha256(content);
    return content;
  }
  zv::Result<std::string> Part(const std::string& path, std::int64_t start, std::int64_t end) {
    return provider_->GetBinaryPartsByPathOrChecksum(ctx_, sha_[path], path, {BlobPart{start, end}});
  }
  zv::Result<std::string> Piece(const std::string& path, std::int64_t n, std::int64_t size) {
    auto b = common::byteutil::PieceBounds(n, size);
    return Part(path, b.start, b.end);
  }
  // The ranges the repository server was asked for, in order.
  std::vector<std::string> WindowReads() const {
    std::vector<std::string> out;
    for (const auto& r : standin_->Requests()) {
      if (r.path.find(kPartsPath) != std::string::npos) out.push_back(r.path);
    }
    return out;
  }

  zv::Context ctx_ = zv::Context::Background();
  common::testing::Loggers loggers_;
  platform::testing::TempDir repo_{"tracker-repo"}, etc_{"tracker-etc"};
  std::unique_ptr<zv::testing::standin::Standin> standin_;
  std::shared_ptr<common::store::TrackerPieceRetrieverConsumer> provider_;
  std::map<std::string, std::string> sha_;
};

TEST_F(OverStandin, FirstPieceOfASmallFileFillsThreeEntriesWithOneRead) {
  const std::string content = Put("repo/small.bin", 5 * kMiB);
  auto first = Piece("repo/small.bin", 0, 5 * kMiB);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, content.substr(0, kPieceSize));
  for (std::int64_t n : {1, 2}) {
    auto p = Piece("repo/small.bin", n, 5 * kMiB);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, content.substr(n * kPieceSize, kPieceSize));
  }
  EXPECT_EQ(Piece("repo/small.bin", 2, 5 * kMiB)->size(), static_cast<size_t>(kMiB));
  EXPECT_EQ(WindowReads().size(), 1u);
}

TEST_F(OverStandin, PieceThreeOfALargeFileFillsThreeToEighteen) {
  const std::int64_t size = 40 * kMiB;
  const std::string content = Put("repo/large.bin", size);
  ASSERT_TRUE(Piece("repo/large.bin", 3, size));
  for (std::int64_t n = 3; n <= 18; ++n) {
    auto p = Piece("repo/large.bin", n, size);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, content.substr(n * kPieceSize, kPieceSize)) << n;
  }
  EXPECT_EQ(WindowReads().size(), 1u);
  ASSERT_TRUE(Piece("repo/large.bin", 19, size));
  EXPECT_EQ(WindowReads().size(), 2u);
}

TEST_F(OverStandin, AnUnalignedPartIsReadDirectly) {
  const std::string content = Put("repo/f.bin", 3 * kMiB);
  for (int i = 0; i < 2; ++i) {
    auto p = Part("repo/f.bin", 1000, 5000);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, content.substr(1000, 4000));
  }
  EXPECT_EQ(WindowReads().size(), 2u);
}

TEST_F(OverStandin, TwoConcurrentRequestsMakeOneRead) {
  const std::string content = Put("repo/f.bin", 5 * kMiB);
  auto a = std::async(std::launch::async, [&] { return Piece("repo/f.bin", 1, 5 * kMiB); });
  auto b = std::async(std::launch::async, [&] { return Piece("repo/f.bin", 1, 5 * kMiB); });
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, content.substr(kPieceSize, kPieceSize));
  EXPECT_EQ(*rb, *ra);
  EXPECT_EQ(WindowReads().size(), 1u);
}

TEST_F(OverStandin, AFailedWindowReadIsRetriedByTheNextRequest) {
  const std::string content = Put("repo/f.bin", 5 * kMiB);
  const std::string hex = commons::crypto::primitives::HexEncode(sha_["repo/f.bin"]);
  standin_->Script("POST", std::string(kPartsPath) + hex, {502, "{}"});
  auto failed = Piece("repo/f.bin", 0, 5 * kMiB);
  ASSERT_FALSE(failed);
  auto again = Piece("repo/f.bin", 0, 5 * kMiB);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, content.substr(0, kPieceSize));
  EXPECT_EQ(WindowReads().size(), 2u);
}

TEST_F(OverStandin, FileInformationCachesThePiecesItReads) {
  const std::string content = Put("repo/f.bin", 5 * kMiB);
  auto info = provider_->FileInfoByFilename(ctx_, "repo/f.bin");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Size, 5 * kMiB);
  EXPECT_EQ(info->Checksum, sha_["repo/f.bin"]);
  ASSERT_EQ(info->Pieces.size(), 3u);
  EXPECT_EQ(info->Pieces[2].Size, kMiB);
  for (std::int64_t n : {0, 1, 2}) {
    auto p = Piece("repo/f.bin", n, 5 * kMiB);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, content.substr(n * kPieceSize, kPieceSize));
  }
  EXPECT_TRUE(WindowReads().empty());
  EXPECT_FALSE(provider_->FileInfoByFilename(ctx_, "repo/absent.bin"));
}

}  // namespace
}  // namespace zv::p2p::tracker::provider
