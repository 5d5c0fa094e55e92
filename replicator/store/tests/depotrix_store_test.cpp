#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "commons/crypto/primitives/encoding.h"
#include "p2p/common/byteutil/byteutil.h"
#include "platform/testing/temp_dir.h"
#include "replicator/log/testing/capture.h"
#include "replicator/store/store.h"
#include "replicator/store/tests/read_stream.h"
#include "testing/standin/standin.h"

namespace zv::replicator::store {
namespace {

namespace io = zv::platform::io;
namespace fs = std::filesystem;
namespace byteutil = zv::p2p::common::byteutil;
namespace standin = zv::testing::standin;
using log::Op;

const zv::Context kCtx = zv::Context::Background();

std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return commons::crypto::primitives::HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

using testing::Read;

class DepotrixBlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_.Path());
    fs::create_directories(etc_.Path());
    standin::Options opts;
    opts.repository_folder = repo_.Path();
    auto s = standin::Standin::Start(opts);
    ASSERT_TRUE(s.has_value());
    standin_ = std::move(*s);
    auto token = standin_->IssueAdminToken("zvrp@test");
    ASSERT_TRUE(token.has_value());
    token_ = *token;
    WriteConnectionFile(token_);
    dtx_ = std::make_shared<config::FileBasedDtxConfig>(
        DtxPath(), config::DtxFileContent{standin_->RepositoryUrl(), token_, "node-1"});
    store_ = std::make_unique<DepotrixBlobStore>(dtx_, std::make_shared<services::HttpClient>(services::TransportOptions{}));
  }
  std::string DtxPath() const { return etc_.Path() + "/replicator.depotrix.yaml"; }
  void WriteConnectionFile(const std::string& token) {
    std::ofstream(DtxPath()) << "baseUrl: " << standin_->RepositoryUrl() << "\naccessToken: " << token
                             << "\ndtxNodeId: node-1\n";
  }
  // Puts `content` at repository path `path`; returns its SHA-256.
  std::string Put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(repo_.Path() + "/" + path).parent_path());
    std::ofstream(repo_.Path() + "/" + path, std::ios::binary) << content;
    return Sha256Hex(content);
  }
  std::size_t Requests() const { return standin_->Requests().size(); }

  log::testing::ScopedCapture log_;
  platform::testing::TempDir repo_{"zv-depo-repo"};
  platform::testing::TempDir etc_{"zv-depo-etc"};
  std::unique_ptr<standin::Standin> standin_;
  std::string token_;
  std::shared_ptr<config::FileBasedDtxConfig> dtx_;
  std::unique_ptr<DepotrixBlobStore> store_;
};

TEST_F(DepotrixBlobStoreTest, ReadsBlobsAndRanges) {
  const std::string sha = Put("repo/a.bin", "0123456789");
  EXPECT_EQ(Read(store_->GetBinary(kCtx, sha)), "0123456789");
  EXPECT_EQ(Read(store_->GetBinaryParts(kCtx, sha, {{5, 7}, {0, 2}, {8, 100}})), "560189");
  EXPECT_EQ(Read(store_->GetBinaryPartsByPathOrChecksum(kCtx, sha, "ignored", {{1, 2}})), "1");
  auto missing = store_->GetBinary(kCtx, Sha256Hex("nothing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "can't get binary from blob store: depotrix blob store request: failed with status: 404");
}

TEST_F(DepotrixBlobStoreTest, PiecesOfTwoMebibytesWithTheirCrc) {
  std::string content(4'194'305, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
  const std::string sha = Put("repo/dir/big.bin", content);
  std::vector<std::int64_t> seen;
  auto info = store_->FileInfoByPath(kCtx, "/repo/dir/big.bin",
                                     [&](const std::string& file_checksum, std::int64_t n, const MetaPiece& piece,
                                         std::string bytes) {
                                       EXPECT_EQ(commons::crypto::primitives::HexEncode(file_checksum), sha);
                                       EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), piece.Size);
                                       seen.push_back(n);
                                     });
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Size, 4'194'305);
  EXPECT_EQ(commons::crypto::primitives::HexEncode(info->Checksum), sha);
  ASSERT_EQ(info->Pieces.size(), 3u);
  const std::int64_t sizes[] = {2'097'152, 2'097'152, 1};
  for (std::int64_t n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(info->Pieces.at(n).Size, sizes[n]);
    const std::string slice = content.substr(static_cast<std::size_t>(n * 2'097'152), static_cast<std::size_t>(sizes[n]));
    EXPECT_EQ(info->Pieces.at(n).Checksum, byteutil::Crc32Bytes(byteutil::CalcCrc32Zlib(slice)));
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST_F(DepotrixBlobStoreTest, StorageAnswersByCase) {
  const std::string sha = Put("repo/s.bin", "abc");
  struct Case {
    const char* name;
    std::string answer;  // scripted storage answer
    bool ok;
    std::int64_t size;
    std::size_t pieces;
  };
  const Case cases[] = {
      {"an empty size gives no pieces", R"({"size":"","checksums":{"sha256":")" + sha + R"("}})", true, 0, 0},
      {"a stated size past the blob gives what there is",
       R"({"size":"5000000","checksums":{"sha256":")" + sha + R"("}})", true, 5000000, 1},
      {"not JSON", "<html>", false, 0, 0},
      {"a size that is not a number", R"({"size":"12a","checksums":{"sha256":")" + sha + R"("}})", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Script("GET", "/api/storage/repo/s.bin", {200, c.answer});
    auto info = store_->FileInfoByPath(kCtx, "repo/s.bin", nullptr);
    ASSERT_EQ(info.has_value(), c.ok) << (info ? "" : info.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(info->Size, c.size);
    EXPECT_EQ(info->Pieces.size(), c.pieces);
  }
}

TEST_F(DepotrixBlobStoreTest, AnExpiredTokenIsReloadedOnce) {
  const std::string sha = Put("repo/t.bin", "token test");
  // In use: a token the repository server refuses; on disk: a good one.
  dtx_ = std::make_shared<config::FileBasedDtxConfig>(
      DtxPath(), config::DtxFileContent{standin_->RepositoryUrl(), "expired", "node-1"});
  store_ = std::make_unique<DepotrixBlobStore>(dtx_, std::make_shared<services::HttpClient>(services::TransportOptions{}));
  EXPECT_EQ(Read(store_->GetBinary(kCtx, sha)), "token test");
  EXPECT_EQ(dtx_->GetAccessToken(), token_);
  EXPECT_TRUE(log_->Has(Op::kWarn, "Request was not authorized (status 401).\ntrying to refresh access token"));
  EXPECT_TRUE(log_->Has(Op::kInfo, "Token was reloaded successfully"));
}

TEST_F(DepotrixBlobStoreTest, RefusalsAndRedirectsFail) {
  const std::string sha = Put("repo/r.bin", "x");
  const std::string path = "/api/binary/services/file/" + sha;
  struct Case {
    const char* name;
    std::vector<int> statuses;
    std::string want;
  };
  const Case cases[] = {
      {"403 twice", {403, 403}, "can't get binary from blob store: depotrix blob store request: failed with status: 403"},
      {"a redirect stores nothing", {302}, "can't get binary from blob store: depotrix blob store request: failed with status: 302"},
      {"a server failure", {500}, "can't get binary from blob store: depotrix blob store request: failed with status: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int status : c.statuses) standin_->Script("GET", path, {status, "<html>elsewhere</html>", "text/html"});
    auto got = store_->GetBinary(kCtx, sha);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_TRUE(log_->Has(Op::kError, "Reloading the token didn't help. request is still unauthorized"));
}

TEST_F(DepotrixBlobStoreTest, DeploysAPathWithBlankAndHashWhole) {
  const std::string local = etc_.Path() + "/local.bin";
  std::ofstream(local) << "deployed bytes";
  ASSERT_TRUE(store_->StoreBinary(kCtx, "ignored", "repo/dir with space/a#b.bin", local).has_value());
  std::ifstream in(repo_.Path() + "/repo/dir with space/a#b.bin");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "deployed bytes");
  auto info = store_->FileInfoByPath(kCtx, "repo/dir with space/a#b.bin", nullptr);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->Size, 14);

  auto missing = store_->StoreBinary(kCtx, "", "repo/x.bin", etc_.Path() + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("can't store binary: depotrix http request failed: can't open file for storing: "))
      << missing.error().Text();
}

TEST_F(DepotrixBlobStoreTest, KeysAreCheckedBeforeAnyRequest) {
  const std::size_t before = Requests();
  EXPECT_FALSE(store_->GetBinary(kCtx, "../../api/x").has_value());
  EXPECT_FALSE(store_->GetBinaryParts(kCtx, "", {{0, 1}}).has_value());
  // Ranges before the file or inverted never reach the binary-parts call.
  const std::string sha(64, 'a');
  for (const std::vector<BlobPart>& parts : {std::vector<BlobPart>{{-5, 3}}, {{6, 2}}, {{0, 2}, {-1, 0}}}) {
    auto got = store_->GetBinaryParts(kCtx, sha, parts);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(zv::ErrorKind::kInvalidArgument)) << got.error().Text();
  }
  EXPECT_FALSE(store_->FileInfoByPath(kCtx, "repo/../../secret", nullptr).has_value());
  const std::string local = etc_.Path() + "/l.bin";
  std::ofstream(local) << "x";
  EXPECT_FALSE(store_->StoreBinary(kCtx, "", "repo/./x", local).has_value());
  EXPECT_EQ(Requests(), before);
}

}  // namespace
}  // namespace zv::replicator::store
