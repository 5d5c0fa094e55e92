#include "accessclient/utils/ulidutils/ulid.h"

#include <random>

namespace zv::accessclient::utils::ulidutils {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace

Ulid::Ulid(std::uint64_t ms, const std::array<std::uint8_t, 10>& entropy) {
  for (int i = 0; i < 6; ++i) bytes_[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) bytes_[6 + i] = entropy[i];
}

std::uint64_t Ulid::Time() const {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | bytes_[i];
  return ms;
}

std::string Ulid::String() const {
  // 128 bits as 26 groups of 5 bits, the first group holding only 3.
  std::string out(26, '0');
  unsigned __int128 v = 0;
  for (auto b : bytes_) v = v << 8 | b;
  for (int i = 25; i >= 0; --i) {
    out[i] = kCrockford[static_cast<unsigned>(v & 0x1f)];
    v >>= 5;
  }
  return out;
}

Ulid NewAt(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // Time alone would give two calls within one clock tick the same bits.
  std::random_device device;
  std::seed_seq seed{static_cast<std::uint32_t>(ns), static_cast<std::uint32_t>(ns >> 32), device(), device()};
  std::mt19937_64 gen(seed);
  std::array<std::uint8_t, 10> entropy{};
  const std::uint64_t a = gen();
  const std::uint64_t b = gen();
  for (int i = 0; i < 8; ++i) entropy[i] = static_cast<std::uint8_t>(a >> (8 * i));
  entropy[8] = static_cast<std::uint8_t>(b);
  entropy[9] = static_cast<std::uint8_t>(b >> 8);
  return Ulid(ms, entropy);
}

Ulid New() { return NewAt(std::chrono::system_clock::now()); }

}  // namespace zv::accessclient::utils::ulidutils
