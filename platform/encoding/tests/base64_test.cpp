#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

namespace zv::platform::encoding {
namespace {

using namespace std::string_literals;

constexpr Base64Scheme kStd{Base64Alphabet::kStd, true, true};
constexpr Base64Scheme kUrlPadded{Base64Alphabet::kUrl, true, true};
constexpr Base64Scheme kUrlRaw{Base64Alphabet::kUrl, false, true};
constexpr Base64Scheme kUrlStrict{Base64Alphabet::kUrl, false, false};

TEST(Base64Test, EncodingsOfKnownBytesRoundTrip) {
  struct Case {
    std::string data;
    std::string url;  // no padding
    std::string std;  // padded
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg", "Zg=="},
      {"fo", "Zm8", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xfe"s, "-__-", "+//+"},
      {"\x00\x01"s, "AAE", "AAE="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.data, kUrlRaw), c.url);
    EXPECT_EQ(Base64Encode(c.data, kStd), c.std);
    auto url = Base64Decode(c.url, kUrlStrict);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(*url, c.data);
    auto std = Base64Decode(c.std, kStd);
    ASSERT_TRUE(std.has_value()) << c.std;
    EXPECT_EQ(*std, c.data);
  }
}

TEST(Base64Test, UrlEncodingWithOptionalPadding) {
  const std::string bytes = "\xfb\xff\xbf\x01"s;  // gives "-" and "_"
  EXPECT_EQ(Base64Encode(bytes, kUrlRaw), "-_-_AQ");
  EXPECT_EQ(Base64Encode(bytes, kUrlPadded), "-_-_AQ==");
  EXPECT_EQ(Base64Encode("ab", kUrlPadded), "YWI=");
  EXPECT_EQ(Base64Encode("abc", kUrlPadded), "YWJj");
}

TEST(Base64Test, Decode) {
  struct Case {
    const char* name;
    Base64Scheme scheme;
    std::string text;
    std::string bytes;  // expected on success
    std::string error;  // expected text on failure; empty for success
  };
  const Case cases[] = {
      {"raw", kUrlRaw, "", "", ""},
      {"raw", kUrlRaw, "YWJj", "abc", ""},
      {"raw", kUrlRaw, "YWI", "ab", ""},
      {"raw", kUrlRaw, "YQ", "a", ""},
      {"raw", kUrlRaw, "-_-_AQ", "\xfb\xff\xbf\x01"s, ""},
      {"raw", kUrlRaw, "YW\nJj", "abc", ""},
      {"raw", kUrlRaw, "YWJjZ", "", "illegal base64 data at input byte 5"},
      {"raw", kUrlRaw, "YQ==", "", "illegal base64 data at input byte 2"},
      {"raw", kUrlRaw, "YW+j", "", "illegal base64 data at input byte 2"},
      {"raw", kUrlRaw, "YW/j", "", "illegal base64 data at input byte 2"},
      // no line breaks either, as in compact tokens
      {"strict", kUrlStrict, "Zg==", "", "illegal base64 data at input byte 2"},
      {"strict", kUrlStrict, "Zm9v+A", "", "illegal base64 data at input byte 4"},
      {"strict", kUrlStrict, "Zm 9v", "", "illegal base64 data at input byte 2"},
      {"strict", kUrlStrict, "Zm9v\n", "", "illegal base64 data at input byte 4"},
      {"strict", kUrlStrict, "Zm9vZ", "", "illegal base64 data at input byte 5"},
      {"url padded", kUrlPadded, "", "", ""},
      {"url padded", kUrlPadded, "YWJj", "abc", ""},
      {"url padded", kUrlPadded, "YWI=", "ab", ""},
      {"url padded", kUrlPadded, "YQ==", "a", ""},
      {"url padded", kUrlPadded, "YQ==\r\n", "a", ""},
      {"url padded", kUrlPadded, "YW\nI=", "ab", ""},
      {"url padded", kUrlPadded, "YWI", "", "illegal base64 data at input byte 3"},
      {"url padded", kUrlPadded, "YQ=", "", "illegal base64 data at input byte 3"},
      {"url padded", kUrlPadded, "Y===", "", "illegal base64 data at input byte 1"},
      {"url padded", kUrlPadded, "====", "", "illegal base64 data at input byte 0"},
      {"url padded", kUrlPadded, "YQ==YQ==", "", "illegal base64 data at input byte 4"},
      {"url padded", kUrlPadded, "YWI==", "", "illegal base64 data at input byte 4"},
      {"url padded", kUrlPadded, "YQ=x", "", "illegal base64 data at input byte 3"},
      {"url padded", kUrlPadded, "YW$=", "", "illegal base64 data at input byte 2"},
      {"std", kStd, "Zm9v\r\nYmFy\nZg==", "foobarf", ""},
      {"std", kStd, "Zg", "", "illegal base64 data at input byte 2"},
      {"std", kStd, "Zg=", "", "illegal base64 data at input byte 3"},
      {"std", kStd, "Zg===", "", "illegal base64 data at input byte 4"},
      {"std", kStd, "Z===", "", "illegal base64 data at input byte 1"},
      {"std", kStd, "Zm9v-_", "", "illegal base64 data at input byte 4"},
      {"std", kStd, "Zg==Zg==", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text, c.scheme);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << " '" << c.text << "': " << got.error().Text();
      EXPECT_EQ(*got, c.bytes) << c.name << " '" << c.text << "'";
    } else {
      ASSERT_FALSE(got.has_value()) << c.name << " '" << c.text << "' decoded";
      EXPECT_EQ(got.error().Text(), c.error) << c.name << " '" << c.text << "'";
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
    }
  }
}

}  // namespace
}  // namespace zv::platform::encoding
