#include "commons/crypto/base58/base58.h"

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace zv::commons::crypto::base58 {
namespace {

constexpr std::string_view kAlphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int8_t, 256> MakeDigitTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr std::array<int8_t, 256> kDigits = MakeDigitTable();

// A character for a message: printable ASCII as it is, anything else escaped.
std::string Quoted(unsigned char c) {
  if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') return fmt::format("\"{}\"", char(c));
  if (c == '"' || c == '\\') return fmt::format("\"\\{}\"", char(c));
  return fmt::format("\"\\x{:02x}\"", static_cast<unsigned>(c));
}

}  // namespace

std::string Encode(std::string_view data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == '\0') ++zeros;
  // Base-58 digits of the number, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((data.size() - zeros) * 137 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = static_cast<unsigned char>(data[i]);
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

Result<std::string> Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes of the number, least significant first; log(58)/log(256) < 0.74.
  std::vector<uint8_t> bytes;
  bytes.reserve((text.size() - ones) * 74 / 100 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    int digit = kDigits[static_cast<unsigned char>(text[i])];
    if (digit < 0) {
      return Fail(Error(fmt::format("invalid base58 character {} at index {}",
                                    Quoted(static_cast<unsigned char>(text[i])), i),
                        ErrorKind::kInvalidArgument));
    }
    uint32_t carry = static_cast<uint32_t>(digit);
    for (auto& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out += static_cast<char>(*it);
  return out;
}

}  // namespace zv::commons::crypto::base58
