// Secret keys: raw key bytes with an id that names them in encrypted values.
//
// Keys are immutable and shared as SecretKeyPtr; safe to use from any number
// of threads. Byte strings are carried in std::string.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::commons::crypto {

// A key. Id() names the key inside the values it encrypts.
class SecretKey {
 public:
  virtual ~SecretKey() = default;
  // The key id: 6 lower-case hexadecimal digits.
  virtual std::string Id() const = 0;
  // The raw key bytes.
  virtual const std::string& Value() const = 0;
};

// Offered by keys that know their size.
class HasBitSize {
 public:
  virtual ~HasBitSize() = default;
  // The key size in bits.
  virtual unsigned BitSize() const = 0;
};

using SecretKeyPtr = std::shared_ptr<const SecretKey>;

// A key over `value`: Id() is the first 6 lower-case hexadecimal digits of
// the SHA-256 of `value`, BitSize() is 8 times its length in bytes. The key
// bytes are wiped when the last reference goes.
SecretKeyPtr NewSecretKey(std::string value);

// A key whose bytes are the hexadecimal `text` decoded (both letter cases
// accepted). Trims nothing; an empty text gives an empty key. Errors are the
// hexadecimal decoder's: "encoding/hex: odd length hex string" and
// "encoding/hex: invalid byte: U+0067 'g'".
Result<SecretKeyPtr> DecodeSecretKeyFromHex(std::string_view text);

}  // namespace zv::commons::crypto
