// Piece reading of local files: piece counts and lengths at the edges, one
// pass for every checksum, and streaming a prefix.
#include <gtest/gtest.h>

#include <fstream>

#include <openssl/sha.h>

#include "p2p/client/storage/file/file.h"
#include "p2p/common/byteutil/byteutil.h"
#include "platform/testing/temp_dir.h"

namespace zv::p2p::client::storage::file {
namespace {

constexpr std::int64_t kMiB = 1048576;

std::string Content(std::int64_t size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (std::int64_t i = 0; i < size; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((i * 7 + i / 4096) & 0xff);
  return s;
}

class FileTest : public ::testing::Test {
 protected:
  std::string Write(std::int64_t size) {
    const std::string path = dir_.Path() + "/f" + std::to_string(size);
    std::ofstream(path, std::ios::binary) << Content(size);
    return path;
  }
  platform::testing::TempDir dir_{"peer-file"};
};

TEST_F(FileTest, CalcChecksumsPiecesAtTheEdges) {
  struct Case {
    std::int64_t size;
    std::vector<std::int64_t> piece_sizes;
  } cases[] = {
      {5 * kMiB, {2 * kMiB, 2 * kMiB, kMiB}},
      {4 * kMiB, {2 * kMiB, 2 * kMiB}},
      {0, {}},
      {1, {1}},
      {2 * kMiB + 1, {2 * kMiB, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto got = CalcChecksums(zv::Context::Background(), Write(c.size));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Size, c.size);
    const std::string data = Content(c.size);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    EXPECT_EQ(got->Sha256, std::string(reinterpret_cast<char*>(digest), sizeof digest));
    ASSERT_EQ(got->Pieces.size(), c.piece_sizes.size());
    for (std::size_t i = 0; i < c.piece_sizes.size(); ++i) {
      const auto& piece = got->Pieces.at(static_cast<std::int64_t>(i));
      EXPECT_EQ(piece.Size, c.piece_sizes[i]);
      const std::string bytes = data.substr(i * 2 * kMiB, static_cast<std::size_t>(c.piece_sizes[i]));
      EXPECT_EQ(piece.Checksum, common::byteutil::Crc32Bytes(common::byteutil::CalcCrc32(bytes)));
    }
  }
}

TEST_F(FileTest, StreamFileInPiecesStopsAtTheAskedCountOrTheEnd) {
  const std::string path = Write(4 * kMiB);
  struct Case {
    std::int64_t asked;
    std::vector<std::int64_t> want;
  } cases[] = {{10, {0, 1}}, {0, {}}, {1, {0}}, {2147483647, {0, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    std::vector<std::int64_t> seen;
    std::vector<std::string> kept;
    auto st = StreamFileInPieces(zv::Context::Background(), path, c.asked,
                                 [&](const zv::Context&, std::string& piece, std::int64_t n) {
                                   seen.push_back(n);
                                   kept.push_back(std::move(piece));
                                   return zv::Ok();
                                 });
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(seen, c.want);
    for (const auto& k : kept) EXPECT_EQ(k.size(), static_cast<std::size_t>(2 * kMiB));
  }
}

TEST_F(FileTest, ErrorsStopTheReading) {
  auto missing = CalcChecksums(zv::Context::Background(), dir_.Path() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("failed to open file: open ", 0), 0u) << missing.error().Text();

  int calls = 0;
  auto st = DoOnFullFileInOrder(zv::Context::Background(), Write(5 * kMiB),
                                [&](const zv::Context&, std::string&, std::int64_t) -> zv::Status {
                                  ++calls;
                                  return zv::Fail(zv::Error("stop"));
                                });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stop");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zv::p2p::client::storage::file
