#include "platform/re/re.h"

#include <gtest/gtest.h>

namespace zv::platform::re {
namespace {

TEST(CompileTest, BadPatternsAreErrorsWithTheReason) {
  struct Case {
    std::string_view pattern;
    std::string_view reason;
  };
  const Case cases[] = {
      {"a(b", "missing ): a(b"},
      {"x{2,1}", "invalid repetition size: {2,1}"},
      {"(?<name", "invalid perl operator: (?<"},
  };
  for (const Case& c : cases) {
    auto re = Compile(c.pattern);
    ASSERT_FALSE(re.has_value()) << c.pattern;
    EXPECT_TRUE(re.error().Is(zv::ErrorKind::kInvalidArgument));
    EXPECT_TRUE(re.error().Text().starts_with("invalid pattern \"" + std::string(c.pattern) + "\": "))
        << re.error().Text();
    EXPECT_NE(re.error().Text().find(c.reason), std::string::npos) << re.error().Text();
    EXPECT_EQ(re.error().Root().Text(), c.reason);
  }
}

TEST(CompileTest, EncodingDecidesWhatADotMatches) {
  auto utf8 = Compile("^.$");
  auto latin1 = Compile("^.$", Encoding::kLatin1);
  ASSERT_TRUE(utf8.has_value());
  ASSERT_TRUE(latin1.has_value());
  const std::string a_umlaut = "\xc3\xa4";  // one character, two bytes
  EXPECT_TRUE(RE2::FullMatch(a_umlaut, **utf8));
  EXPECT_FALSE(RE2::FullMatch(a_umlaut, **latin1));
  EXPECT_TRUE(RE2::FullMatch("\xff", **latin1));
}

TEST(MustCompileDeathTest, AbortsWithTheReason) {
  EXPECT_TRUE(RE2::FullMatch("abc", *MustCompile("^a.c$")));
  EXPECT_DEATH(MustCompile("a(b"), R"(invalid pattern "a\(b": missing \))");
}

}  // namespace
}  // namespace zv::platform::re
