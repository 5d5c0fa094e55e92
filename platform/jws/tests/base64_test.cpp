#include "platform/jws/base64.h"

#include <gtest/gtest.h>

namespace zv::platform::jws {
namespace {

using namespace std::string_literals;

// The codec itself is tested with the encoding library; here only the form
// each JWS use needs.
TEST(Base64Test, TokenPartsAreUnpaddedUrlSafeWithoutLineBreaks) {
  EXPECT_EQ(Base64UrlEncode("\xfb\xff\xfe\x01"s), "-__-AQ");
  auto ok = Base64UrlDecode("-__-AQ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "\xfb\xff\xfe\x01"s);
  for (const std::string bad : {"Zg==", "Zm9v\n", "Zm9v+A"}) {
    auto got = Base64UrlDecode(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST(Base64Test, KeysAreStandardPaddedAndMayBeWrapped) {
  EXPECT_EQ(Base64StdEncode("\xfb\xff\xfe\x01"s), "+//+AQ==");
  auto wrapped = Base64StdDecode("Zm9v\r\nYmFy\nZg==");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(*wrapped, "foobarf");
  EXPECT_FALSE(Base64StdDecode("Zg").has_value());
  EXPECT_FALSE(Base64StdDecode("Zm9v-_").has_value());
}

}  // namespace
}  // namespace zv::platform::jws
