// Text encodings of binary data used by the encrypted-value forms:
// hexadecimal and URL-safe Base64 (RFC 4648, section 5).
//
// Byte strings are carried in std::string. All functions are pure and safe to
// call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::commons::crypto::primitives {

// Lower-case hexadecimal text of `data`.
std::string HexEncode(std::string_view data);

// Decodes hexadecimal text; upper- and lower-case digits are both accepted.
// Errors: "encoding/hex: invalid byte: U+0067 'g'" for a character that is no
// hexadecimal digit (checked pair by pair before the length), and
// "encoding/hex: odd length hex string". An empty text gives empty bytes.
Result<std::string> HexDecode(std::string_view text);

// URL-safe Base64 of `data`, with "=" padding when `padded` is true.
std::string Base64UrlEncode(std::string_view data, bool padded);

// Decodes URL-safe Base64. Unpadded input must not contain "=" and must not
// leave a single dangling character; padded input must be made of whole
// four-character groups with "=" only at the end of the last one. Bits left
// over in the last character are ignored. Line breaks ("\r", "\n") are skipped.
// Errors: "illegal base64 data at input byte %d".
Result<std::string> Base64UrlDecode(std::string_view text, bool padded);

}  // namespace zv::commons::crypto::primitives
