// The platform's join key as used to sign join tokens: its key id (the
// "kid" of the token header) and its signing key (the decoded key padded to
// a multiple of 32 bytes). The join token itself is in jointoken/.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::accessclient::utils::joinkey {

// The first 6 lower-case hexadecimal digits of the SHA-256 of the decoded
// key, or the hexadecimal decoder's error unchanged.
Result<std::string> GetKeyId(std::string_view join_key_hex);

// The decoded key padded to a multiple of 32 bytes (hexDecodeAndPad with a
// minimum size of 32), or the hexadecimal decoder's error.
Result<std::string> GetSigningKey(std::string_view join_key_hex);

namespace internal {

// The hexadecimal text decoded and padded by pkcs7 to a multiple of `minSize`.
Result<std::string> hexDecodeAndPad(std::string_view hexEncodedKey, std::size_t minSize);

// `key` with n bytes of value n appended, n = (blockSize - len % blockSize)
// % blockSize, or blockSize for an empty key. Unlike published PKCS #7, a key
// whose length is already a non-zero multiple of the block gets nothing.
// `blockSize` must be 1 to 255.
std::string pkcs7(std::string key, std::size_t blockSize);

}  // namespace internal

}  // namespace zv::accessclient::utils::joinkey
