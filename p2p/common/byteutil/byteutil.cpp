#include "p2p/common/byteutil/byteutil.h"

#include <bit>
#include <limits>

#include <isa-l/crc.h>
#include <zlib.h>

namespace zv::p2p::common::byteutil {

std::int64_t PieceCount(std::int64_t size) {
  if (size <= 0) return 0;
  return size / kPieceSize + (size % kPieceSize != 0 ? 1 : 0);
}

PieceRange PieceBounds(std::int64_t n, std::int64_t size) {
  if (n < 0 || n >= PieceCount(size)) return {};
  const std::int64_t start = n * kPieceSize;
  return {start, std::min(start + kPieceSize, size)};
}

std::string FullBitfieldForSize(std::int64_t size) {
  const std::int64_t pieces = PieceCount(size);
  std::string out(static_cast<size_t>((pieces + 7) / 8), '\0');
  for (std::int64_t i = 0; i < pieces; ++i) out[i / 8] = static_cast<char>(out[i / 8] | (1 << (i % 8)));
  return out;
}

bool HasPiece(std::string_view bitfield, std::int64_t n) {
  if (n < 0 || n / 8 >= static_cast<std::int64_t>(bitfield.size())) return false;
  return (static_cast<unsigned char>(bitfield[n / 8]) >> (n % 8)) & 1;
}

std::int64_t CountOneBitsInBytes(std::string_view bytes) {
  std::int64_t n = 0;
  for (unsigned char c : bytes) n += std::popcount(c);
  return n;
}

std::uint32_t CalcCrc32(std::string_view bytes) {
  return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint32_t CalcCrc32Zlib(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {  // zlib takes the length as uInt
    const uInt chunk = static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max()));
    crc = crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

std::string Crc32Bytes(std::uint32_t crc) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  return out;
}

}  // namespace zv::p2p::common::byteutil
