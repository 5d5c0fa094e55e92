#include "platform/encoding/utf8.h"

#include <gtest/gtest.h>

namespace zv::platform::encoding {
namespace {

using namespace std::string_literals;

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string text;
    char32_t rune;
    std::size_t size;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\x00"s, 0, 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // each invalid form steps over one byte only
      {"\x80", kRuneError, 1},
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xe0\x80\x80", kRuneError, 1},      // overlong
      {"\xf0\x80\x80\x80", kRuneError, 1},  // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},          // truncated
      {"\xe2x\xac", kRuneError, 1},         // not a continuation byte
  };
  for (const auto& c : cases) {
    const auto got = DecodeRune(c.text);
    EXPECT_EQ(got.rune, c.rune) << testing::PrintToString(c.text);
    EXPECT_EQ(got.size, c.size) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, AppendRuneWritesInvalidRunesAsReplacement) {
  const std::pair<char32_t, std::string> cases[] = {
      {'a', "a"},
      {0x85, "\xc2\x85"},
      {0x2028, "\xe2\x80\xa8"},
      {0x1F600, "\xf0\x9f\x98\x80"},
      {0xD800, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
  };
  for (const auto& [rune, want] : cases) {
    std::string out = "<";
    AppendRune(out, rune);
    EXPECT_EQ(out, "<" + want) << static_cast<unsigned>(rune);
  }
}

TEST(Utf8Test, ValidUtf8) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_TRUE(ValidUtf8("\xef\xbf\xbd"));
  for (const std::string bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "x\x80y"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << testing::PrintToString(bad);
  }
}

TEST(Utf8Test, ClipKeepsWholeRunesWithinTheLimit) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 3, "abc..."},
      {"", 0, ""},
      {"ab", 0, "..."},
      {"a\xc3\xa9" "b", 2, "a..."},  // the 2-byte rune would be cut
      {"a\xc3\xa9" "b", 3, "a\xc3\xa9..."},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 7, "\xf0\x9f\x98\x80..."},  // a 4-byte rune cut after 3
      {"ab\xff\xff" "cd", 3, "ab\xff..."},  // invalid bytes are cut anywhere
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clip(c.in, c.limit), c.want) << testing::PrintToString(c.in) << " " << c.limit;
  }
}

}  // namespace
}  // namespace zv::platform::encoding
