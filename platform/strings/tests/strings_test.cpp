#include "platform/strings/strings.h"

#include <gtest/gtest.h>

namespace zv::platform::strings {
namespace {

TEST(StringsTest, TrimCutsOnlyTheGivenCharactersAtTheEnds) {
  struct Case {
    std::string_view in, cut, out;
  };
  const Case cases[] = {
      {"  a b  ", kAsciiSpace, "a b"},
      {"\t\r\n\v\fx\f\v\n\r\t", kAsciiSpace, "x"},
      {" \t ", kAsciiSpace, ""},
      {"", kAsciiSpace, ""},
      {"\xc2\xa0x\xc2\xa0", kAsciiSpace, "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII space
      {"\t a \n", " \t", "a \n"},
      {"--a-b--", "-", "a-b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in, c.cut), c.out) << "'" << c.in << "'";
  EXPECT_EQ(TrimSpace("\n key \r\n"), "key");
}

TEST(StringsTest, HexDigitValueTakesDigitsAndBothCasesOnly) {
  struct Case {
    char c;
    int value;
  };
  // The neighbours of each range are no digits.
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1},
                        {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {'\0', -1}, {'\xff', -1}};
  for (const Case& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << static_cast<int>(c.c);
}

TEST(StringsTest, EqualFoldAsciiFoldsLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"shared.security.MASTERKEY", "shared.security.masterKey", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},                  // 0x5b and 0x7b differ by the case bit but are no letters
      {"\xc3\x84", "\xc3\xa4", false},    // Ä and ä: not ASCII
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal) << "'" << c.a << "' '" << c.b << "'";
  EXPECT_EQ(ToLowerAscii("MiXeD-\xc3\x84[Z]"), "mixed-\xc3\x84[z]");
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  using Pieces = std::vector<std::string>;
  struct Case {
    std::string_view s;
    Pieces pieces;
  };
  const Case cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"", {""}},
      {",", {"", ""}},
      {"a,,b,", {"a", "", "b", ""}},
      {"no separator", {"no separator"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.s, ','), c.pieces) << "'" << c.s << "'";
}

TEST(StringsTest, ReplaceAllDoesNotSearchWhatItPutIn) {
  struct Case {
    std::string_view s, from, to, want;
  };
  const Case cases[] = {
      {"{{v}} and {{v}}", "{{v}}", "1.0", "1.0 and 1.0"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"aaaa", "aa", "b", "bb"},
      {"none here", "x", "y", "none here"},
      {"empty from", "", "y", "empty from"},
      {"", "x", "y", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << "'" << c.s << "'";
}

}  // namespace
}  // namespace zv::platform::strings
