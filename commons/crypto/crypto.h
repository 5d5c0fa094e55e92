// Encrypted configuration values.
//
// A value is encrypted into the text "<key id>.<algorithm>.<payload>": the id
// of the key, "aesgcm128" or "aesgcm256", and the unpadded URL-safe Base64 of
// the 12-byte nonce, the ciphertext and the 16-byte GCM tag (a plaintext of n
// bytes gives a payload of n + 28 bytes). Decrypt also reads the three older
// forms of commons/crypto/legacy.
//
// All functions are safe to call from any number of threads. Byte strings are
// carried in std::string.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "commons/crypto/secret_key.h"
#include "platform/core/result.h"

namespace zv::commons::crypto {

// The name of an encryption algorithm: "aesgcm128" or "aesgcm256".
using EncryptAlgo = std::string;

inline constexpr std::string_view kAesGcm128 = "aesgcm128";
inline constexpr std::string_view kAesGcm256 = "aesgcm256";

// Detail of the error Decrypt returns for a value in no known form, i.e. a
// value that is most likely not encrypted. Callers test for it with
// err.As<NotEncodedEncryptionErr>().
class NotEncodedEncryptionErr : public ErrorDetail {
 public:
  explicit NotEncodedEncryptionErr(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// Encrypts `value` with `algo` and `key`; returns the encoded text. Errors:
// "encryption algorithm not supported: %s", "unexpected algorythm: %s",
// "key bit size does not match expectation. expected: %d, got: %d", or a
// failure of the random source.
Result<std::string> Encrypt(std::string_view value, std::string_view algo, const SecretKey& key);

// Decrypts a value in the current form or in one of the legacy forms; returns
// the plaintext. Errors:
//  - NotEncodedEncryptionErr ("could not decode value (including legacy
//    encodings), probably not encrypted") when the value is in no form;
//  - "key-id does not match; provided: '%s', used: '%s'" (the key's id, then
//    the value's) for a current-form value of another key;
//  - the errors of Encrypt about algorithm and key size, "ciphertext too
//    short", "cipher: message authentication failed";
//  - "could not decrypt legacy encrypted value; cause: %s" for a legacy-form
//    value that fails.
// A value that looks encrypted but fails is an error, never plaintext.
Result<std::string> Decrypt(std::string_view value, const SecretKey& key);

// Encrypts a text into its encoded text.
using EncryptFunc = std::function<Result<std::string>(std::string_view)>;

// An EncryptFunc that encrypts with `key` and "aesgcm128" for a 128-bit key or
// "aesgcm256" for a 256-bit key. Errors: "provided secret key is unsupported"
// for a null key or one without HasBitSize, "secret key has unsupported bit
// size: %d" for other sizes. The function keeps its own reference to the key.
Result<EncryptFunc> EncryptFuncBySecretKey(SecretKeyPtr key);

// Supplies a key when one is needed; must be safe to call from any thread.
using SecretKeyGetter = std::function<Result<SecretKeyPtr>()>;

// Encrypts `text` with the key `getter` supplies, by its size as
// EncryptFuncBySecretKey does. The empty text stays empty without calling
// the getter; errors of the getter and of the encryption come back unchanged.
Result<std::string> EncryptWithSecretKey(std::string_view text, const SecretKeyGetter& getter);

// Decrypts `text` (any form Decrypt reads) with the key `getter` supplies. The
// empty text stays empty without calling the getter; errors of the getter and
// of Decrypt come back unchanged.
Result<std::string> DecryptWithSecretKey(std::string_view text, const SecretKeyGetter& getter);

}  // namespace zv::commons::crypto
