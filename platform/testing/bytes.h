// Reproducible bytes that do not compress and share no runs: file contents
// for transfer tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zv::platform::testing {

// `n` bytes of a xorshift sequence started from `seed`.
inline std::string PseudoRandomBytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace zv::platform::testing
