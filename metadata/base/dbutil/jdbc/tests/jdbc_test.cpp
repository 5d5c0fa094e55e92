#include "metadata/base/dbutil/jdbc/jdbc.h"

#include <gtest/gtest.h>

namespace zv::metadata::base::dbutil::jdbc {
namespace {

TEST(JdbcUrlTest, Parse) {
  const struct {
    const char* raw;
    const char* host;
    const char* port;
    const char* path;
    const char* query;
  } cases[] = {
      {"mysql://db1/meta", "db1", "", "/meta", ""},
      {"mysql://u:p@db1:3306/me%20ta?a=1&b=2", "db1", "3306", "/me ta", "a=1&b=2"},
      {"postgresql://[::1]:5432/x", "::1", "5432", "/x", ""},
      {"sqlserver://db1?database=meta", "db1", "", "", "database=meta"},
      {"mysql://db1:/m#frag", "db1", "", "/m", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = Parse(c.raw);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
  }
}

TEST(JdbcUrlTest, ParseErrors) {
  const struct {
    const char* raw;
    const char* want;
  } cases[] = {
      {"mysql://db1:33x/meta", "parse \"mysql://db1:33x/meta\": invalid port \":33x\" after host"},
      {"mysql://u:secret@db1:x/m", "parse \"mysql://u:*****@db1:x/m\": invalid port \":x\" after host"},
      {"mysql://db 1/meta", "parse \"mysql://db 1/meta\": invalid character \" \" in host name"},
      {"mysql://db1/%zz", "parse \"mysql://db1/%zz\": invalid URL escape \"%zz\""},
      {"mysql://db1/a\nb", "parse \"mysql://db1/a\\nb\": net/url: invalid control character in URL"},
      {"://db1", "parse \"://db1\": missing protocol scheme"},
      {"mysql://[::1/x", "parse \"mysql://[::1/x\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = Parse(c.raw);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text(), c.want);
  }
}

TEST(JdbcUrlTest, QueryValues) {
  Url u;
  u.raw_query = "a=1&a=2&b=x+y%21&c&bad=%zz&semi=1;2&&d=";
  const Values want = {{"a", {"1", "2"}}, {"b", {"x y!"}}, {"c", {""}}, {"d", {""}}};
  EXPECT_EQ(u.Query(), want);
  EXPECT_EQ(ValuesText(want), "map[a:[1 2] b:[x y!] c:[] d:[]]");
  EXPECT_EQ(QueryEscape("a b+c&d/é~"), "a+b%2Bc%26d%2F%C3%A9~");
}

}  // namespace
}  // namespace zv::metadata::base::dbutil::jdbc
