#include "commons/crypto/primitives/encoding.h"

#include <gtest/gtest.h>

namespace zv::commons::crypto::primitives {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  std::string text;
  std::string bytes;  // expected on success
  std::string error;  // expected text on failure; empty for success
};

void ExpectDecode(const DecodeCase& c, const Result<std::string>& got) {
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error().Text();
    EXPECT_EQ(*got, c.bytes) << "'" << c.text << "'";
  } else {
    ASSERT_FALSE(got.has_value()) << "'" << c.text << "' decoded";
    EXPECT_EQ(got.error().Text(), c.error) << "'" << c.text << "'";
  }
}

TEST(HexTest, Decode) {
  const DecodeCase cases[] = {
      {"", "", ""},
      {"00ff10", "\x00\xff\x10"s, ""},
      {"ABcdEF", "\xab\xcd\xef", ""},
      {"abc", "", "encoding/hex: odd length hex string"},
      {"zz", "", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "", "encoding/hex: invalid byte: U+0067 'g'"},
      // a bad character wins over the odd length, also when it is the last one
      {"g00", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00g", "", "encoding/hex: invalid byte: U+0067 'g'"},
      // nothing is trimmed
      {" 00", "", "encoding/hex: invalid byte: U+0020 ' '"},
      {"00\n", "", "encoding/hex: invalid byte: U+000A"},
      {"\xe9"s + "0", "", "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const auto& c : cases) ExpectDecode(c, HexDecode(c.text));
}

TEST(HexTest, EncodeIsLowerCase) { EXPECT_EQ(HexEncode("\x00\xab\xff"s), "00abff"); }

// The codec's cases live with the encoding library; here the form the
// encrypted values need: URL alphabet, padding as asked, wrapped text accepted.
TEST(Base64UrlTest, UrlAlphabetOptionalPaddingAndWrappedText) {
  const std::string bytes = "\xfb\xff\xbf\x01"s;  // gives "-" and "_"
  EXPECT_EQ(Base64UrlEncode(bytes, false), "-_-_AQ");
  EXPECT_EQ(Base64UrlEncode(bytes, true), "-_-_AQ==");
  const DecodeCase unpadded[] = {
      {"-_-_\nAQ", bytes, ""},
      {"YQ==", "", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : unpadded) ExpectDecode(c, Base64UrlDecode(c.text, false));
  const DecodeCase padded[] = {
      {"-_-_\r\nAQ==", bytes, ""},
      {"YWI", "", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : padded) ExpectDecode(c, Base64UrlDecode(c.text, true));
}

}  // namespace
}  // namespace zv::commons::crypto::primitives
