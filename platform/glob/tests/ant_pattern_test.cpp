#include "platform/glob/ant_pattern.h"

#include <gtest/gtest.h>

namespace zv::platform::glob {
namespace {

struct Case {
  const char* pattern;
  const char* text;
  bool match;
};

TEST(AntPatternTest, MatchesWholeTextWithSlashAsSeparator) {
  const Case cases[] = {
      {"libs/**", "libs/a/b.jar", true},
      {"libs/**", "libs", false},
      {"*.jar", "a.jar", true},
      {"*.jar", "x/a.jar", false},
      {"**/a.jar", "x/a.jar", true},
      {"**/a.jar", "a.jar", false},
      {"**", "", true},
      {"**", "a/b/c", true},
      {"", "", true},
      {"", "a", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "aéc", true},  // one character, two bytes
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"{foo,bar}/*.jar", "bar/x.jar", true},
      {"{foo,bar}/*.jar", "baz/x.jar", false},
      {"{a,{b,c}d}", "cd", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"A.jar", "a.jar", false},
      {"secret/**", "secret/x", true},
      {" b/**", "b/x", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY/c", false},
  };
  for (const auto& c : cases) {
    auto m = MatchAntPattern(c.pattern, c.text);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ(*m, c.match) << "pattern '" << c.pattern << "' text '" << c.text << "'";
  }
}

TEST(AntPatternTest, BrokenPatternsFailToCompile) {
  for (const char* p : {"[abc", "{a,b", "a\\", "[]"}) {
    auto m = MatchAntPattern(p, "a");
    ASSERT_FALSE(m) << p;
    EXPECT_EQ(m.error().Text(), std::string("glob pattern matcher failed to compile '") + p + "'");
  }
}

TEST(AntPatternTest, CompiledOnceAndShared) {
  auto a = CompileAntPattern("x/**/y-{1,2}");
  auto b = CompileAntPattern("x/**/y-{1,2}");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
}

}  // namespace
}  // namespace zv::platform::glob
