#include "commons/crypto/secret_key.h"

#include <gtest/gtest.h>

namespace zv::commons::crypto {
namespace {

using namespace std::string_literals;

TEST(SecretKeyTest, IdIsTheStartOfTheSha256InHex) {
  struct Case {
    std::string hex;
    std::string value;
    std::string id;  // first 6 hex digits of sha256(value), worked out by hand
    unsigned bits;
  };
  const Case cases[] = {
      {"", "", "e3b0c4", 0},
      {"616263", "abc", "ba7816", 24},
      {"30313233343536373839616263646566", "0123456789abcdef", "9f9f51", 128},
  };
  for (const auto& c : cases) {
    auto key = DecodeSecretKeyFromHex(c.hex);
    ASSERT_TRUE(key.has_value()) << c.hex << ": " << key.error().Text();
    EXPECT_EQ((*key)->Value(), c.value);
    EXPECT_EQ((*key)->Id(), c.id);
    auto* sized = dynamic_cast<const HasBitSize*>(key->get());
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(sized->BitSize(), c.bits);
  }
}

TEST(SecretKeyTest, HexAcceptsBothCases) {
  auto lower = DecodeSecretKeyFromHex("00abcdef");
  auto upper = DecodeSecretKeyFromHex("00ABCDEF");
  ASSERT_TRUE(lower.has_value());
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ((*lower)->Value(), "\x00\xab\xcd\xef"s);
  EXPECT_EQ((*upper)->Value(), (*lower)->Value());
  EXPECT_EQ((*upper)->Id(), (*lower)->Id());
}

TEST(SecretKeyTest, DecodeReturnsTheHexErrorUnchanged) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"0x10", "encoding/hex: invalid byte: U+0078 'x'"},
      {" 0011", "encoding/hex: invalid byte: U+0020 ' '"},  // callers trim, not this
      {"0011\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    auto key = DecodeSecretKeyFromHex(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error().Text(), c.message);
  }
}

}  // namespace
}  // namespace zv::commons::crypto
