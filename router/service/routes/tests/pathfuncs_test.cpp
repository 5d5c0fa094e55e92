#include "router/service/routes/pathfuncs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace zv::router::service::routes {
namespace {

namespace reg = ::zv::api::router::registry;

TEST(PathFuncsTest, RegexToPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/metadata/(.*)", "/{part0:metadata}/{part1:(.*)}"},
      {"/a//b/", "/{part0:a}/{part2:b}/"},
      {"", "/"},
      {"/", "/"},
      {"com.zorvik.p2p.*", "/{part0:com.zorvik.p2p.*}"},
      // Backslashes stay single in the value; the TOML writer escapes them.
      {"/com\\.zorvik\\.event\\..*", "/{part0:com\\.zorvik\\.event\\..*}"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RegexToPath(in), want) << in;
}

TEST(PathFuncsTest, PathStripIsExactMatchAddPrefix) {
  struct Case {
    std::string pattern, replacement, strip;
    bool exact;
    std::string prefix;
  };
  const Case cases[] = {
      {"/metadata/(.*)", "/$1", "/metadata/", false, ""},
      {"/api/.*", "", "/api/", false, "/api"},
      {"a\\.b\\..*", "", "/a.b.", false, "/a.b."},
      {"(.*)", "", "/", false, ""},
      {"/x/(.*)", "/api/$1", "/x/", false, "/api"},
      {"/x/(.*)", "api/v2/$1", "/x/", false, "/api/v2"},
      {"/exact", "/other", "/exact", true, "/other"},
      {"", "", "/", true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathStrip(c.pattern), c.strip) << c.pattern;
    EXPECT_EQ(IsExactMatch(c.pattern), c.exact) << c.pattern;
    EXPECT_EQ(AddPrefix(c.pattern, c.replacement), c.prefix) << c.pattern << " " << c.replacement;
  }
}

TEST(PathFuncsTest, SchemeString) {
  EXPECT_EQ(*SchemeString(reg::HTTP1), "http");
  EXPECT_EQ(*SchemeString(reg::HTTP2), "h2c");
  EXPECT_EQ(SchemeString(static_cast<reg::EndpointProtocol>(3)).error().Text(), "unsupported protocol '3'");
  EXPECT_EQ(SchemeString(reg::ENDPOINT_PROTOCOL_UNSPECIFIED).error().Text(),
            "unsupported protocol 'ENDPOINT_PROTOCOL_UNSPECIFIED'");
}

TEST(PathFuncsTest, NormalizeFilePathFollowsTheOsOverride) {
  ::setenv("ZV_ROUTER_TEST_OVERRIDE_OS", "windows", 1);
  EXPECT_EQ(NormalizeFilePath("C:\\zv\\routes"), "C:\\\\zv\\\\routes");
  ::unsetenv("ZV_ROUTER_TEST_OVERRIDE_OS");
  EXPECT_EQ(NormalizeFilePath("C:\\zv\\routes"), "C:\\zv\\routes");
}

TEST(CheckRoutePathTest, AcceptsTheRegistrationsOfThePlatform) {
  const std::pair<std::string, std::string> ok[] = {
      {"/metadata/(.*)", "/$1"},
      {"/event/(.*)", "/$1"},
      {"/com\\.zorvik\\.event\\..*", ""},
      {"/replicator/(.*)", "/$1"},
      {"com.zorvik.p2p.*", ""},
      {"/api/v1/ping", ""},
      {"/exact", "/other"},
      {"/x/(.*)", "/y/$1"},
      {"/router", ""},  // not under /router/
      {"/a\\+b/.*", ""},
  };
  for (const auto& [m, r] : ok) EXPECT_TRUE(CheckRoutePath(m, r)) << m << " " << r;
}

TEST(CheckRoutePathTest, RefusesWhatARouteCannotCarry) {
  struct Case {
    std::string match, replace, want;
  };
  const Case cases[] = {
      // Separators of the engine's rule syntax: would split or reshape the rule.
      {"/a,/b", "", "contains \",\""},
      {"/a;PathPrefix: /", "", "blank"},
      {"/a;x", "", "contains \";\""},
      {"/a\\{x\\}", "", "contains \"{\""},
      {"/a b", "", "blank"},
      {"/a\nb", "", "blank"},
      {"/é", "", "non-ASCII"},
      // Regex operators a literal rule would silently drop.
      {"/api/v[12]/ping", "", "only a literal path"},
      {"^/metadata/(.*)", "", "only a literal path"},
      {"/metadata/(.*)$", "", "only a literal path"},
      {"/a|/b", "", "only a literal path"},
      {"/v\\d/.*", "", "only a literal path"},
      {"/(a/b)/.*", "", "only a literal path"},
      // An escaped "/" is a literal but splits the path template.
      {"/a\\/b", "", "path template"},
      // The router's own paths.
      {"/router/api/v1/system/ping", "", "router's own paths"},
      {"/router/(.*)", "/$1", "router's own paths"},
      {"/router(.*)", "/$1", "router's own paths"},
      {"/rou.*", "", "router's own paths"},
      {"/(.*)", "/$1", "router's own paths"},
      {"/com\\.zorvik\\.router\\..*", "", "router's own paths"},
      {"com.zorvik.router.x", "", "router's own paths"},
      // An exact path is compared with the request path as it stands.
      {"api/ping", "", "must begin with \"/\""},
      {"api/ping", "/ping", "must begin with \"/\""},
      // Replacements.
      {"/x/(.*)", "/y/$2", "replacement"},
      {"/x/(.*)", "/y/$1/z", "replacement"},
      {"/x/(.*)", "/a,b/$1", "replacement"},
      {"/x/(.*)", "/y", "must end with \"$1\""},
  };
  for (const auto& c : cases) {
    auto st = CheckRoutePath(c.match, c.replace);
    ASSERT_FALSE(st) << c.match;
    EXPECT_THAT(st.error().Text(), testing::HasSubstr(c.want)) << c.match;
  }
}

TEST(PathFuncsTest, NodeIdsAndHosts) {
  for (const char* id : {"node1", "node.1", "n:1", "a-b_c"}) EXPECT_TRUE(IsSafeNodeId(id)) << id;
  for (const char* id : {"", "a,b", "a;b", "a b", "{x}", "a\"b"}) EXPECT_FALSE(IsSafeNodeId(id)) << id;
  EXPECT_EQ(UrlHost("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(UrlHost("node-1.example.com"), "node-1.example.com");
  EXPECT_EQ(UrlHost("fe80::1"), "[fe80::1]");
  EXPECT_EQ(UrlHost("evil.com/x#"), "");
  EXPECT_EQ(UrlHost("a@b"), "");
  EXPECT_EQ(UrlHost(""), "");
}

}  // namespace
}  // namespace zv::router::service::routes
