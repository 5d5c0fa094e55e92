#include "p2p/common/byteutil/byteutil.h"

#include <gtest/gtest.h>

#include <random>

namespace zv::p2p::common::byteutil {
namespace {

constexpr std::int64_t MiB2 = kPieceSize;

TEST(Geometry, PiecesOfASize) {
  struct Case {
    std::int64_t size, pieces, last_start, last_end;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 1, 0, 1},
      {MiB2, 1, 0, MiB2},
      {MiB2 + 1, 2, MiB2, MiB2 + 1},
      {5000000, 3, 2 * MiB2, 5000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(PieceCount(c.size), c.pieces);
    const auto r = PieceBounds(c.pieces - 1, c.size);
    EXPECT_EQ(r.start, c.last_start);
    EXPECT_EQ(r.end, c.last_end);
    const auto outside = PieceBounds(c.pieces, c.size);
    EXPECT_EQ(outside.start, outside.end);
  }
  EXPECT_EQ(PieceBounds(-1, 10).end, 0);
}

TEST(Geometry, FullBitfieldForSize) {
  struct Case {
    std::int64_t size;
    std::string bits;
  };
  const Case cases[] = {
      {0, ""},
      {1, "\x01"},
      {9 * MiB2, "\xff\x01"},
      {16 * MiB2, "\xff\xff"},
      {3 * MiB2 - 1, "\x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(FullBitfieldForSize(c.size), c.bits);
  }
}

TEST(Geometry, BitsLowestFirstAndBeyondEndReadsZero) {
  const std::string bits("\x05\x80", 2);  // pieces 0, 2 and 15
  for (std::int64_t n = -1; n < 24; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(HasPiece(bits, n), n == 0 || n == 2 || n == 15);
  }
  EXPECT_EQ(CountOneBitsInBytes("\xff\x01"), 9);
  EXPECT_EQ(CountOneBitsInBytes(""), 0);
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string in;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0x352441C2},
      {"123456789", 0xCBF43926},
      {std::string(1, '\0'), 0xD202EF8D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CalcCrc32(c.in), c.crc);
    EXPECT_EQ(CalcCrc32Zlib(c.in), c.crc);
  }
  EXPECT_EQ(Crc32Bytes(CalcCrc32("abc")), "\xC2\x41\x24\x35");
  EXPECT_EQ(Crc32Bytes(0x11223344), "\x44\x33\x22\x11");
}

TEST(Crc32, BothImplementationsAgreeOnEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::string data(MiB2 + 77, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t len : {1u, 7u, 15u, 16u, 63u, 64u, 65u, 255u, 4096u, 100001u}) {
    for (size_t off : {0u, 1u, 3u, 13u}) {
      const std::string_view v(data.data() + off, len);
      ASSERT_EQ(CalcCrc32(v), CalcCrc32Zlib(v)) << len << "@" << off;
    }
  }
  EXPECT_EQ(CalcCrc32(data), CalcCrc32Zlib(data));
}

}  // namespace
}  // namespace zv::p2p::common::byteutil
