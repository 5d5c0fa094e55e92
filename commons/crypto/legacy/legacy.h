// Decryption of configuration values written by earlier installations in
// three older forms (nothing writes them any more):
//
//   1. "XK" + Base58 payload                       AES-CBC, no key id
//   2. "XK." + key id + ".AES128." + Base58 payload AES-CBC
//   3. key id + "$aes256$" + padded URL-safe Base64 AES-GCM
//
// Forms 1 and 2 carry: one byte n (the IV length, 16), the IV, the ciphertext
// with PKCS#7 padding, and two ignored trailing bytes; the AES variant follows
// the key's length. Form 3 carries nonce, ciphertext and tag as the current form.
//
// Pure functions over read-only tables; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/core/result.h"

namespace zv::commons::crypto::legacy {

// Detail of the error returned when `value` is in none of the three forms
// (text "matching decryptor not found").
class NotLegacyEncodedEncryptionErr : public ErrorDetail {
 public:
  explicit NotLegacyEncodedEncryptionErr(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// Decrypts `value` with the raw key bytes `key`, trying the three forms in the
// order above; the first form whose pattern matches and whose payload decodes
// gives the result. Returns the plaintext, or:
//  - an error carrying NotLegacyEncodedEncryptionErr when no form fits;
//  - "key-id does not match; provided: '<key's id>', used: '<value's id>'";
//  - "cipher is too short", "cipher is not a multiple of the block size",
//    "encrypted data too short", the AES key-size error, or the cipher's
//    authentication error;
//  - "could not decrypt: <fault>" for a payload that breaks its layout (IV
//    length not 16, nothing left after trimming) or whose padding is invalid,
//    which is what a wrong key gives in forms 1 and 2.
// Never returns plaintext together with an error.
Result<std::string> Decrypt(std::string_view value, std::string_view key);

}  // namespace zv::commons::crypto::legacy
