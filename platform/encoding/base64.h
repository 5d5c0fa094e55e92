// Base64 (RFC 4648) in its standard and URL-safe alphabets, padded or not.
//
// Byte strings are carried in std::string. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace zv::platform::encoding {

enum class Base64Alphabet {
  kStd,  // "+" and "/"
  kUrl,  // "-" and "_"
};

struct Base64Scheme {
  Base64Alphabet alphabet = Base64Alphabet::kStd;
  // Encoding: "=" completes the last group. Decoding: the text must be whole
  // four-character groups with "=" only at the end of the last one; without
  // it any "=" is refused and one dangling character is too.
  bool padded = true;
  // Decoding only: "\r" and "\n" anywhere are skipped instead of refused.
  bool skip_line_breaks = true;
};

// Base64 text of `data`.
std::string Base64Encode(std::string_view data, const Base64Scheme& scheme);

// Decodes Base64 text. Bits left over in the last character are ignored. Any
// character outside the alphabet, misplaced or missing padding fail with
// "illegal base64 data at input byte %d" (kind kInvalidArgument), the index
// being that of the first offending byte (the length when text is missing).
Result<std::string> Base64Decode(std::string_view text, const Base64Scheme& scheme);

}  // namespace zv::platform::encoding
