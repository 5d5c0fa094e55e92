// ULIDs: 128-bit identifiers whose first 48 bits are the creation time in
// milliseconds since the Unix epoch and whose last 80 bits are random,
// written as 26 characters of Crockford's base-32 alphabet.
//
// Values are plain data; New() is safe to call from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace zv::accessclient::utils::ulidutils {

class Ulid {
 public:
  Ulid() = default;
  // The ULID of `ms` (only its low 48 bits count) and the 10 bytes of `entropy`.
  Ulid(std::uint64_t ms, const std::array<std::uint8_t, 10>& entropy);

  // The canonical text: 26 characters, digits and upper-case letters, the
  // first of them 0 to 7.
  std::string String() const;
  // Milliseconds since the Unix epoch.
  std::uint64_t Time() const;
  const std::array<std::uint8_t, 16>& Bytes() const { return bytes_; }

  friend bool operator==(const Ulid&, const Ulid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// A new ULID for the current time. Its random bits come from a generator of
// its own, seeded with the time in nanoseconds mixed with entropy from the
// system, so calls within one clock tick still differ.
Ulid New();

// As New(), for a given time.
Ulid NewAt(std::chrono::system_clock::time_point now);

}  // namespace zv::accessclient::utils::ulidutils
