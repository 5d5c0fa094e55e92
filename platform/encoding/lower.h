// Unicode lower case of UTF-8 text.
//
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform::encoding {

// `s` with every rune mapped to its lower case by the Unicode simple case
// mapping (one rune to one rune, no locale); a byte that starts no valid
// UTF-8 sequence becomes U+FFFD. ASCII-only text takes a fast path.
std::string ToLower(std::string_view s);

}  // namespace zv::platform::encoding
