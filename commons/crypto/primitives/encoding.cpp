#include "commons/crypto/primitives/encoding.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/encoding/base64.h"
#include "platform/encoding/utf8.h"

namespace zv::commons::crypto::primitives {
namespace {

namespace encoding = zv::platform::encoding;

constexpr std::string_view kHexDigits = "0123456789abcdef";

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the code point of a single byte counts as printable for "%#U":
// graphic Latin-1 characters and the ASCII space.
bool PrintableLatin1(unsigned char c) {
  if (c >= 0x20 && c <= 0x7e) return true;
  return c >= 0xa1 && c != 0xad;
}

// The byte as a code point, "U+0067 'g'"; the quoted form only when printable.
std::string CodePoint(unsigned char c) {
  std::string text = fmt::format("U+{:04X}", static_cast<unsigned>(c));
  if (PrintableLatin1(c)) {
    text += " '";
    encoding::AppendRune(text, c);
    text += '\'';
  }
  return text;
}

Error InvalidHexByte(unsigned char c) {
  return Error("encoding/hex: invalid byte: " + CodePoint(c), ErrorKind::kInvalidArgument);
}

}  // namespace

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0x0f];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 1;
  for (; i < text.size(); i += 2) {
    int hi = HexValue(static_cast<unsigned char>(text[i - 1]));
    int lo = HexValue(static_cast<unsigned char>(text[i]));
    if (hi < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(text[i - 1])));
    if (lo < 0) return Fail(InvalidHexByte(static_cast<unsigned char>(text[i])));
    out += static_cast<char>((hi << 4) | lo);
  }
  if (text.size() % 2 == 1) {
    // A bad last character is reported before the length.
    if (HexValue(static_cast<unsigned char>(text[i - 1])) < 0) {
      return Fail(InvalidHexByte(static_cast<unsigned char>(text[i - 1])));
    }
    return Fail(Error("encoding/hex: odd length hex string", ErrorKind::kInvalidArgument));
  }
  return out;
}

// Line breaks are skipped in both forms, as values may come wrapped.
std::string Base64UrlEncode(std::string_view data, bool padded) {
  return encoding::Base64Encode(data, {encoding::Base64Alphabet::kUrl, padded, /*skip_line_breaks=*/true});
}

Result<std::string> Base64UrlDecode(std::string_view text, bool padded) {
  return encoding::Base64Decode(text, {encoding::Base64Alphabet::kUrl, padded, /*skip_line_breaks=*/true});
}

}  // namespace zv::commons::crypto::primitives
