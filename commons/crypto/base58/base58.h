// Base58 with the Bitcoin alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz": the bytes read
// as one big-endian number written in base 58, each leading zero byte as a
// leading "1".
//
// Byte strings are carried in std::string. Pure functions, safe from any
// thread. Both directions take time quadratic in the length: meant for short
// values such as keys and configuration secrets.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::commons::crypto::base58 {

// The Base58 text of `data`; empty for empty data.
std::string Encode(std::string_view data);

// The bytes that `text` encodes; empty for an empty text. A character outside
// the alphabet fails with "invalid base58 character %q at index %d".
Result<std::string> Decode(std::string_view text);

}  // namespace zv::commons::crypto::base58
