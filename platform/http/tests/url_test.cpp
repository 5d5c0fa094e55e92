#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace zv::platform::http {
namespace {

TEST(UrlTest, Unescape) {
  struct Case {
    std::string in;
    bool plus;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a%2Fb", false, "a/b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"bad%2", false, std::nullopt},
      {"bad%zz", false, std::nullopt},
      {"%", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Unescape(c.in, c.plus), c.want) << c.in;
}

TEST(UrlTest, EscapeRoundTrips) {
  const std::string text = "a b/c?d=e&f%g+h";
  EXPECT_EQ(PathEscape(text), "a%20b%2Fc%3Fd=e&f%25g+h");
  EXPECT_EQ(QueryEscape(text), "a+b%2Fc%3Fd%3De%26f%25g%2Bh");
  EXPECT_EQ(Unescape(PathEscape(text), false), text);
  EXPECT_EQ(Unescape(QueryEscape(text), true), text);
  EXPECT_EQ(UserinfoEscape(text + ":@"), "a%20b%2Fc%3Fd=e&f%25g+h%3A%40");
  EXPECT_EQ(Unescape(UserinfoEscape(text + ":@"), false), text + ":@");
}

TEST(UrlTest, ParseQueryKeepsOrderAndSkipsBadPairs) {
  QueryValues q = ParseQuery("a=1&b=x+y&a=2&empty=&bare&bad=%zz&semi=1;2&&c=%41");
  EXPECT_EQ(q.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_EQ(q.Get("empty"), "");
  EXPECT_EQ(q.Get("bare"), "");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("semi"));
  EXPECT_EQ(q.Get("c"), "A");
  EXPECT_EQ(q.Get("none"), std::nullopt);
}

TEST(UrlTest, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/a/%2E%2E/b", "/a/%2E%2E/b"},  // escaped dots are data, not navigation
      {"/a%2Fb/c", "/a%2Fb/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(UrlTest, JoinHostPortBracketsIpv6) {
  struct Case {
    const char* host;
    long long port;
    const char* want;
  } cases[] = {
      {"10.0.0.5", 8082, "10.0.0.5:8082"},
      {"node.example", 80, "node.example:80"},
      {"::1", 8082, "[::1]:8082"},
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
      {"", 8046, ":8046"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinHostPort(c.host, c.port), c.want) << c.host;
}

TEST(UrlTest, RedactUrlHidesOnlyThePassword) {
  EXPECT_EQ(RedactUrl("http://user:secret@proxy:3128/x"), "http://user:xxxxx@proxy:3128/x");
  EXPECT_EQ(RedactUrl("http://user@proxy:3128"), "http://user@proxy:3128");
  EXPECT_EQ(RedactUrl("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
  EXPECT_EQ(RedactUrl("no scheme"), "no scheme");
}

}  // namespace
}  // namespace zv::platform::http
