#include "platform/jws/base64.h"

#include <gtest/gtest.h>

namespace zv::platform::jws {
namespace {

using namespace std::string_literals;

TEST(Base64Test, EncodingsOfKnownBytes) {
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
    EXPECT_EQ(Base64UrlEncode(c.data), c.url);
    EXPECT_EQ(Base64StdEncode(c.data), c.std);
    auto url = Base64UrlDecode(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(*url, c.data);
    auto std = Base64StdDecode(c.std);
    ASSERT_TRUE(std.has_value()) << c.std;
    EXPECT_EQ(*std, c.data);
  }
}

TEST(Base64Test, UrlDecodingIsStrict) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},  // padding is not part of JWS
      {"Zm9v+A", "illegal base64 data at input byte 4"},  // standard alphabet
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9v\n", "illegal base64 data at input byte 4"},
      {"Zm9vZ", "illegal base64 data at input byte 5"},  // one dangling character
  };
  for (const auto& c : cases) {
    auto got = Base64UrlDecode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error) << c.text;
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST(Base64Test, StdDecodingNeedsWholeGroupsAndSkipsLineBreaks) {
  auto wrapped = Base64StdDecode("Zm9v\r\nYmFy\nZg==");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, "foobarf");

  for (const std::string bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v-_", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64StdDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zv::platform::jws
