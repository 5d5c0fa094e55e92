// Thin wrappers over OpenSSL for the ciphers of the encrypted-value forms:
// AES-GCM (12-byte nonce, 16-byte tag, no additional data), AES-CBC without
// padding, SHA-256 and the system's secure random source.
//
// The AES variant always follows the key's length: 16, 24 or 32 bytes.
// Byte strings are carried in std::string. All functions are safe to call from
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::commons::crypto::primitives {

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// The text of a failed GCM authentication (wrong key, altered data).
inline constexpr std::string_view kAuthFailedText = "cipher: message authentication failed";

// Fails with "crypto/aes: invalid key size %d" unless the key has 16, 24 or
// 32 bytes.
Status CheckAesKey(std::string_view key);

// The 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);

// `size` bytes from the cryptographically secure random source.
Result<std::string> RandomBytes(size_t size);

// Encrypts `plaintext` and returns the ciphertext followed by the tag.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext);

// Opens ciphertext followed by tag. Input shorter than the tag, or failing
// authentication, gives kAuthFailedText; no plaintext is returned then.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed);

// Decrypts whole blocks in CBC mode and leaves any padding in place. The
// IV must be one block long and the ciphertext a multiple of the block size.
Result<std::string> AesCbcDecryptBlocks(std::string_view key, std::string_view iv,
                                        std::string_view ciphertext);

}  // namespace zv::commons::crypto::primitives
