// UTF-8 runes: decoding one at a time, encoding, validity, clipping.
//
// Invalid input never fails: a byte that does not start a well-formed
// sequence (truncated, overlong, a surrogate, past U+10FFFF) decodes as
// kRuneError with size 1, so that callers can step over it and tell it from a
// real U+FFFD, which has size 3. Header-only so that hot loops inline it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zv::platform::encoding {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; 0 only for empty input
};

// The rune at the start of `s`: {kRuneError, 1} for an invalid byte and
// {kRuneError, 0} for empty input.
inline DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < len) return {kRuneError, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, len};
}

// Whether `r` is a Unicode scalar value (no surrogate, at most U+10FFFF).
inline bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// Writes the UTF-8 form of `r` (an invalid rune as U+FFFD) to `buf`, which
// holds at least 4 bytes; returns the byte count.
inline std::size_t EncodeRune(char32_t r, char* buf) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    buf[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (r >> 18));
  buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

// Appends the UTF-8 form of `r` (an invalid rune as U+FFFD).
inline void AppendRune(std::string& out, char32_t r) {
  char buf[4];
  out.append(buf, EncodeRune(r, buf));
}

// Whether all of `s` is well-formed UTF-8.
inline bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto [r, size] = DecodeRune(s.substr(i));
    if (size == 1) return false;  // only ASCII decodes to one byte when valid
    i += size;
  }
  return true;
}

// `s` when it holds at most `limit` bytes; otherwise its longest prefix of at
// most `limit` bytes that does not cut a well-formed rune in two, then
// "...". For outside text in log lines and messages, which must stay short.
inline std::string Clip(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s[end] is the first byte left out: when it continues a rune, the cut
  // moves back to that rune's first byte (at most three steps).
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  std::string out(s.substr(0, end));
  out += "...";
  return out;
}

}  // namespace zv::platform::encoding
