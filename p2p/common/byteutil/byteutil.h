// Piece geometry shared by every component that moves file contents: pieces
// of 2 MiB numbered from 0, bitfields lowest bit first, CRC-32 (IEEE) piece
// checksums carried least significant byte first. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zv::p2p::common::byteutil {

inline constexpr std::int64_t kPieceSize = 2097152;

// Pieces of a file of `size` bytes: size / 2 MiB rounded up; 0 for 0 or less.
std::int64_t PieceCount(std::int64_t size);

// Byte range [start, end) of piece `n` of a file of `size` bytes; empty
// (start == end) for a piece outside the file.
struct PieceRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};
PieceRange PieceBounds(std::int64_t n, std::int64_t size);

// The bitfield of a file of `size` bytes with every piece's bit set.
std::string FullBitfieldForSize(std::int64_t size);

// True when piece `n` is set; bytes beyond the bitfield read as zero.
bool HasPiece(std::string_view bitfield, std::int64_t n);

// Number of set bits.
std::int64_t CountOneBitsInBytes(std::string_view bytes);

// The standard CRC-32 (IEEE 802.3, reflected, init and final xor all ones).
std::uint32_t CalcCrc32(std::string_view bytes);
// The same on zlib; kept beside the fast one for the benchmark and checks.
std::uint32_t CalcCrc32Zlib(std::string_view bytes);

// A CRC as it travels: 4 bytes, least significant first.
std::string Crc32Bytes(std::uint32_t crc);

}  // namespace zv::p2p::common::byteutil
