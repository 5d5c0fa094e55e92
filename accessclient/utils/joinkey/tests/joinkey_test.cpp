#include "accessclient/utils/joinkey/joinkey.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>


namespace zv::accessclient::utils::joinkey {
namespace {


std::string Hex(std::string_view bytes, bool upper = false) {
  static const char* lower_digits = "0123456789abcdef";
  static const char* upper_digits = "0123456789ABCDEF";
  const char* d = upper ? upper_digits : lower_digits;
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Key bytes 0, 1, 2, ... of the given length.
std::string KeyOf(size_t len) {
  std::string k;
  for (size_t i = 0; i < len; ++i) k += static_cast<char>(i * 7 + 1);
  return k;
}

std::string Sha256Prefix(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md)).substr(0, 6);
}

TEST(JoinKeyTest, KeyIdAndPaddedSigningKeyByLength) {
  struct Case {
    size_t len;
    size_t pad;  // bytes added, each holding this value
  };
  const Case cases[] = {{0, 32}, {1, 31}, {16, 16}, {31, 1}, {32, 0}, {33, 31}, {64, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string key = KeyOf(c.len);
    for (bool upper : {false, true}) {
      const std::string hex = Hex(key, upper);
      auto signing = GetSigningKey(hex);
      ASSERT_TRUE(signing.has_value()) << signing.error().Text();
      EXPECT_EQ(*signing, key + std::string(c.pad, static_cast<char>(c.pad)));
      EXPECT_EQ(signing->size() % 32, 0u);
      auto kid = GetKeyId(hex);
      ASSERT_TRUE(kid.has_value());
      EXPECT_EQ(*kid, Sha256Prefix(key));  // of the key as decoded, not as padded
    }
  }
}

TEST(JoinKeyTest, BadHexFailsInBothKeyIdAndSigningKey) {
  struct Case {
    std::string hex;
    std::string error;
  };
  const Case cases[] = {
      {std::string(63, 'a'), "encoding/hex: odd length hex string"},
      {"00112g", "encoding/hex: invalid byte: U+0067 'g'"},
      {" 0011", "encoding/hex: invalid byte: U+0020 ' '"},
  };
  for (const auto& c : cases) {
    auto kid = GetKeyId(c.hex);
    auto signing = GetSigningKey(c.hex);
    ASSERT_FALSE(kid.has_value()) << c.hex;
    ASSERT_FALSE(signing.has_value()) << c.hex;
    EXPECT_EQ(kid.error().Text(), c.error);
    EXPECT_EQ(signing.error().Text(), c.error);
  }
}

TEST(JoinKeyTest, Pkcs7WithOtherBlockSizes) {
  struct Case {
    std::string key;
    size_t block;
    std::string want;
  };
  const Case cases[] = {
      {"", 8, std::string(8, '\x08')},
      {"abc", 8, "abc" + std::string(5, '\x05')},
      {"abcdefgh", 8, "abcdefgh"},
      {"abcdefghi", 8, "abcdefghi" + std::string(7, '\x07')},
      {"ab", 1, "ab"},
      {"", 1, "\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::pkcs7(c.key, c.block), c.want) << c.key << "/" << c.block;

  auto padded = internal::hexDecodeAndPad("0102", 16);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, std::string("\x01\x02", 2) + std::string(14, '\x0e'));
}

}  // namespace
}  // namespace zv::accessclient::utils::joinkey
