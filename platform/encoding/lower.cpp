#include "platform/encoding/lower.h"

#include <unicode/uchar.h>

#include "platform/encoding/utf8.h"

namespace zv::platform::encoding {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      s.remove_prefix(1);
      continue;
    }
    const auto [rune, size] = DecodeRune(s);
    char buf[4];
    out.append(buf, EncodeRune(static_cast<char32_t>(u_tolower(static_cast<UChar32>(rune))), buf));
    s.remove_prefix(size);
  }
  return out;
}

}  // namespace zv::platform::encoding
