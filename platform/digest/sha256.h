// Sha256: a SHA-256 digest fed piece by piece, for data that is hashed
// while it streams. One object serves one digest and one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zv::platform::digest {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // The digest of everything fed so far as 64 lower-case hexadecimal
  // digits; the object then starts afresh.
  std::string HexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace zv::platform::digest
