// Text helpers that many callers repeat, for ASCII text: trimming,
// comparing without regard to case, splitting and replacing. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::platform::strings {

// The ASCII white space of the C locale: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The value of the hexadecimal digit `c` (0-9, a-f, A-F), or -1.
inline constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `s` without the characters of `cut` at either end; a view into `s`.
std::string_view Trim(std::string_view s, std::string_view cut);

// `s` without ASCII white space at either end; a view into `s`.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

// Whether `a` and `b` are equal when ASCII letters are compared without
// regard to case; other bytes must be equal.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// `s` with the ASCII letters A-Z in lower case; other bytes unchanged.
std::string ToLowerAscii(std::string_view s);

// The pieces of `s` between the separators `sep`, empty ones included: n
// separators make n + 1 pieces, and "" makes one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

// `s` with every occurrence of `from` (not empty) replaced by `to`, left to
// right; replaced text is not searched again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace zv::platform::strings
