#include "platform/encoding/json_string.h"

#include <array>

#include "platform/encoding/utf8.h"

namespace zv::platform::encoding {

namespace {

// The bytes that cannot be copied as they are: controls, '"', '\\' and the
// start or rest of a UTF-8 sequence (checked, and replaced when invalid).
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

// The length of the longest start of `s` (which does not begin a well-formed
// sequence) that some well-formed sequence begins with; at least 1.
std::size_t IncompleteLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the next byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (; n < len && n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[n]);
    if (b < lo || b > hi) break;
    lo = 0x80, hi = 0xBF;
  }
  return n;
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the run of characters that need no escaping at once.
    std::size_t j = i;
    while (j < s.size() && !kSpecial[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto r = DecodeRune(s.substr(i));
      if (r.rune == kRuneError && r.size == 1) {
        out += "\xEF\xBF\xBD";
        i += invalid == InvalidUtf8::kPerByte ? 1 : IncompleteLength(s.substr(i));
        continue;
      }
      out.append(s.substr(i, r.size));
      i += r.size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++i;
  }
}

void AppendJsonString(std::string& out, std::string_view s, InvalidUtf8 invalid) {
  out += '"';
  AppendJsonEscaped(out, s, invalid);
  out += '"';
}

}  // namespace zv::platform::encoding
