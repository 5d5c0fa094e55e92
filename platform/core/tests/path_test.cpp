#include "platform/core/path.h"

#include <gtest/gtest.h>

namespace zv::path {
namespace {

TEST(PathTest, CleanResolvesLexically) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", "."},          {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
      {"../a/..", ".."},  {"a/../..", ".."},    {"./", "."},            {"/home/var/log/../x", "/home/var/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

TEST(PathTest, JoinSkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join({"/home/var/log", "/x.log"}), "/home/var/log/x.log");
  EXPECT_EQ(Join({"", "x.log"}), "x.log");
  EXPECT_EQ(Join({"a/", "", "../b"}), "b");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({}), "");
}

TEST(PathTest, BaseAndDirSplitAtTheLastElement) {
  struct Case {
    std::string_view in, base, dir;
  };
  const Case cases[] = {
      {"/a/b", "b", "/a"},      {"/a/b/", "b", "/a/b"}, {"a", "a", "."},   {"/a", "a", "/"},
      {"/", "/", "/"},          {"///", "/", "/"},      {"", "", "."},     {"a//b", "b", "a"},
      {"/x/app.log", "app.log", "/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
  }
}

}  // namespace
}  // namespace zv::path
