#include "platform/encoding/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zv::platform::encoding {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kUrlTable = MakeTable(kUrlAlphabet);
constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);

Error Corrupt(size_t at) {
  return Error(fmt::format("illegal base64 data at input byte {}", at), ErrorKind::kInvalidArgument);
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view data, const Base64Scheme& scheme) {
  const std::string_view alphabet = scheme.alphabet == Base64Alphabet::kUrl ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += alphabet[v >> 18 & 0x3f];
    out += alphabet[v >> 12 & 0x3f];
    out += alphabet[v >> 6 & 0x3f];
    out += alphabet[v & 0x3f];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
  if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
  out += alphabet[v >> 18 & 0x3f];
  out += alphabet[v >> 12 & 0x3f];
  if (rest == 2) out += alphabet[v >> 6 & 0x3f];
  if (scheme.padded) out.append(3 - rest, '=');
  return out;
}

Result<std::string> Base64Decode(std::string_view text, const Base64Scheme& scheme) {
  const DecodeTable& table = scheme.alphabet == Base64Alphabet::kUrl ? kUrlTable : kStdTable;
  const bool skip = scheme.skip_line_breaks;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int pending = 0;  // characters of the current four-character group
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (skip && IsLineBreak(c)) continue;
    if (c == '=') break;
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return Fail(Corrupt(i));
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
    // Padding: only where allowed, only after two or three characters, and
    // exactly enough of it to complete the group.
    if (!scheme.padded || pending < 2) return Fail(Corrupt(i));
    const int needed = 4 - pending;
    int seen = 0;
    for (size_t j = i; j < text.size(); ++j) {
      if (skip && IsLineBreak(text[j])) continue;
      if (text[j] == '=' && seen < needed) {
        ++seen;
        continue;
      }
      return Fail(Corrupt(j));
    }
    if (seen < needed) return Fail(Corrupt(text.size()));
  } else if (pending != 0 && (scheme.padded || pending == 1)) {
    return Fail(Corrupt(text.size()));
  }
  if (pending == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (pending == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace zv::platform::encoding
