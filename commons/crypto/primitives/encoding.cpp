#include "commons/crypto/primitives/encoding.h"

#include <cstdint>

#include <fmt/format.h>

namespace zv::commons::crypto::primitives {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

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
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {  // the code point U+0080..U+00FF written as UTF-8
      text += static_cast<char>(0xc0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3f));
    }
    text += '\'';
  }
  return text;
}

Error InvalidHexByte(unsigned char c) {
  return Error("encoding/hex: invalid byte: " + CodePoint(c), ErrorKind::kInvalidArgument);
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error CorruptBase64(size_t at) {
  return Error(fmt::format("illegal base64 data at input byte {}", at),
               ErrorKind::kInvalidArgument);
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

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

std::string Base64UrlEncode(std::string_view data, bool padded) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16 |
                 static_cast<unsigned char>(data[i + 1]) << 8 |
                 static_cast<unsigned char>(data[i + 2]);
    out += kBase64Url[v >> 18 & 0x3f];
    out += kBase64Url[v >> 12 & 0x3f];
    out += kBase64Url[v >> 6 & 0x3f];
    out += kBase64Url[v & 0x3f];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<unsigned char>(data[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
  out += kBase64Url[v >> 18 & 0x3f];
  out += kBase64Url[v >> 12 & 0x3f];
  if (rest == 2) out += kBase64Url[v >> 6 & 0x3f];
  if (padded) out.append(3 - rest, '=');
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text, bool padded) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int pending = 0;  // characters of the current four-character group
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (IsLineBreak(c)) continue;
    if (c == '=') break;
    int v = Base64Value(static_cast<unsigned char>(c));
    if (v < 0) return Fail(CorruptBase64(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++pending == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      pending = 0;
    }
  }
  if (i < text.size()) {
    // Padding: only in padded text, only after two or three characters, and
    // exactly enough of it to complete the group.
    if (!padded || pending < 2) return Fail(CorruptBase64(i));
    int needed = 4 - pending;
    int seen = 0;
    for (size_t j = i; j < text.size(); ++j) {
      if (IsLineBreak(text[j])) continue;
      if (text[j] == '=' && seen < needed) {
        ++seen;
        continue;
      }
      return Fail(CorruptBase64(j));
    }
    if (seen < needed) return Fail(CorruptBase64(text.size()));
  } else if (pending != 0 && (padded || pending == 1)) {
    return Fail(CorruptBase64(text.size()));
  }
  if (pending == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (pending == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace zv::commons::crypto::primitives
