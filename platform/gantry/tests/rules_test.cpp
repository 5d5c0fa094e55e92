#include "platform/gantry/rules.h"

#include <gtest/gtest.h>

#include "platform/gantry/dynamic.h"

namespace zv::platform::gantry {
namespace {

// Route files as the router writes them: its own routes, one local service
// and an external service pinned by header.
constexpr std::string_view kRoutes = R"(
[frontends.router-grpc]
  entryPoints = ["internal"]
  backend = "router-grpc"
  [frontends.router-grpc.routes.match]
    rule = "PathPrefix: /com.zorvik.router."
[frontends.router-rest-internal]
  entryPoints = ["internal"]
  backend = "router-rest"
  [frontends.router-rest-internal.routes.match]
    rule = "PathPrefix: /router/"
[frontends.router-rest-internal-gantry]
  entryPoints = ["internal"]
  backend = "router-rest"
  [frontends.router-rest-internal-gantry.routes.match]
    rule = "Path: /router/api/v1/gantry/{endpoint:health|api},/router/api/v1/gantry/api/{endpoint:.*}"
  [frontends.router-rest-internal-gantry.routes.replace]
    rule = "ReplacePathRegex: ^/router/api/v1/gantry/(health|api(/.*)?)$ /$1"
[frontends.router-rest-external]
  entryPoints = ["external"]
  backend = "router-rest"
  priority = 9999
  [frontends.router-rest-external.routes.match]
    rule = "Path: /router/api/v1/system/{path:(ping|health)}"
[frontends.unhealthy-node]
  entryPoints = ["external"]
  backend = "blackhole"
  priority = 9000
  [frontends.unhealthy-node.routes.match]
    rule = "PathPrefix: /"
[frontends.svc-0-rule0]
  entryPoints = ["internal"]
  backend = "svc-0"
  [frontends.svc-0-rule0.routes.match]
    rule = "PathPrefixStrip: /metadata/"
[frontends.svc-0-rule1]
  entryPoints = ["internal"]
  backend = "svc-0"
  [frontends.svc-0-rule1.routes.match]
    rule = "PathPrefixStrip: /x/"
  [frontends.svc-0-rule1.routes.replace]
    rule = "AddPrefix: /y"
[frontends.svc-0-rule2]
  entryPoints = ["internal"]
  backend = "svc-0"
  [frontends.svc-0-rule2.routes.match]
    rule = "PathStrip: /exact"
  [frontends.svc-0-rule2.routes.replace]
    rule = "AddPrefix: /other"
[frontends.ext-0-nodeA]
  entryPoints = ["internal"]
  backend = "nodeA"
  priority = 2014
  [frontends.ext-0-nodeA.routes.match]
    rule = "Path: /{part0:remote}/{part1:(.*)}"
  [frontends.ext-0-nodeA.routes.route_to]
    rule = "Headers: X-Zorvik-Route-To,nodeA"
  [frontends.ext-0-nodeA.headers.customrequestheaders]
    X-Zorvik-Route-To = ""
[frontends.ext-0-blackhole]
  entryPoints = ["internal"]
  backend = "blackhole"
  priority = 1014
  [frontends.ext-0-blackhole.routes.match]
    rule = "Path: /{part0:remote}/{part1:(.*)}"
  [frontends.ext-0-blackhole.routes.route_to]
    rule = "HeadersRegexp: X-Zorvik-Route-To,.*"
[frontends.ext-0]
  entryPoints = ["internal"]
  backend = "ext-0"
  [frontends.ext-0.routes.match]
    rule = "Path: /{part0:remote}/{part1:(.*)}"
[frontends.ignored]
  entryPoints = ["internal"]
  backend = "missing"
  priority = 99999
  [frontends.ignored.routes.match]
    rule = "PathPrefix: /"

[backends.router-grpc.servers.server1]
  url = "h2c://localhost:8047"
[backends.router-rest.servers.server1]
  url = "http://localhost:8049"
[backends.blackhole]
[backends.svc-0.servers.server1]
  url = "http://localhost:8086"
[backends.nodeA.servers.server]
  url = "http://10.0.0.1:8082"
[backends.ext-0.servers.server0]
  url = "http://10.0.0.1:8082"
)";

struct Case {
  std::string entry_point;
  std::string path;
  std::string route_to;  // X-Zorvik-Route-To, empty for none
  std::string frontend;  // empty: no match
  std::string forwarded;
  std::string prefix;
  bool replaced;
};

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = ParseRouteFile(kRoutes);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    table_ = RouteTable::Build(*cfg, {}, [this](std::string_view w) { warnings_.emplace_back(w); });
  }
  std::shared_ptr<const RouteTable> table_;
  std::vector<std::string> warnings_;
};

TEST_F(RouteTableTest, MatchesAndRewrites) {
  const Case cases[] = {
      {"internal", "/com.zorvik.router.Registry/Register", "", "router-grpc",
       "/com.zorvik.router.Registry/Register", "", false},
      {"internal", "/router/api/v1/routes", "", "router-rest-internal", "/router/api/v1/routes", "", false},
      // The gantry paths outrank the "/router/" prefix by their longer rules.
      {"internal", "/router/api/v1/gantry/health", "", "router-rest-internal-gantry", "/health", "", true},
      {"internal", "/router/api/v1/gantry/api", "", "router-rest-internal-gantry", "/api", "", true},
      {"internal", "/router/api/v1/gantry/api/providers/file", "", "router-rest-internal-gantry",
       "/api/providers/file", "", true},
      {"internal", "/router/api/v1/gantry/other", "", "router-rest-internal", "/router/api/v1/gantry/other", "",
       false},
      {"internal", "/metadata/api/v1/x", "", "svc-0-rule0", "/api/v1/x", "/metadata/", false},
      {"internal", "/metadata/", "", "svc-0-rule0", "/", "/metadata/", false},
      {"internal", "/metadata", "", "", "", "", false},
      {"internal", "/x/abc", "", "svc-0-rule1", "/y/abc", "/x/", false},
      {"internal", "/exact", "", "svc-0-rule2", "/other/", "/exact", false},
      {"internal", "/exact/more", "", "", "", "", false},
      // Pinned by header, refused for an unknown node, balanced without it.
      {"internal", "/remote/a/b", "nodeA", "ext-0-nodeA", "/remote/a/b", "", false},
      {"internal", "/remote/a/b", "nodeZ", "ext-0-blackhole", "/remote/a/b", "", false},
      {"internal", "/remote/a/b", "", "ext-0", "/remote/a/b", "", false},
      {"internal", "/remote", "", "", "", "", false},
      {"external", "/router/api/v1/system/ping", "", "router-rest-external", "/router/api/v1/system/ping", "",
       false},
      {"external", "/router/api/v1/system/pong", "", "unhealthy-node", "/router/api/v1/system/pong", "", false},
      {"external", "/metadata/x", "", "unhealthy-node", "/metadata/x", "", false},
      {"nowhere", "/metadata/x", "", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry_point + " " + c.path + " route-to=" + c.route_to);
    boost::beast::http::fields headers;
    if (!c.route_to.empty()) headers.set("X-Zorvik-Route-To", c.route_to);
    RequestView req{"GET", c.path, "localhost:8046", &headers};
    RouteMatch m;
    bool ok = table_->Match(table_->EntryPointIndex(c.entry_point), req, m);
    if (c.frontend.empty()) {
      EXPECT_FALSE(ok) << (ok ? m.frontend->name : "");
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(m.frontend->name, c.frontend);
    EXPECT_EQ(m.rewritten ? m.path : c.path, c.forwarded);
    EXPECT_EQ(m.forwarded_prefix, c.prefix);
    EXPECT_EQ(m.replaced, c.replaced);
  }
}

TEST_F(RouteTableTest, SkipsFrontendWithMissingBackend) {
  for (const auto& f : table_->frontends()) EXPECT_NE(f.name, "ignored");
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_NE(warnings_[0].find("missing"), std::string::npos);
}

TEST_F(RouteTableTest, CustomHeaderWithEmptyValueIsRemoval) {
  for (const auto& f : table_->frontends()) {
    if (f.name != "ext-0-nodeA") continue;
    EXPECT_TRUE(f.set_headers.empty());
    ASSERT_EQ(f.remove_headers.size(), 1u);
    EXPECT_EQ(f.remove_headers[0], "X-Zorvik-Route-To");
  }
}

Configuration OneBackend() {
  Configuration c;
  c.backends["b"].servers["s"] = BackendServer{"http://127.0.0.1:1", 1};
  return c;
}

Frontend Fe(std::vector<std::string> rules, int priority = 0) {
  Frontend f;
  f.backend = "b";
  f.entryPoints = {"http"};
  f.priority = priority;
  int i = 0;
  for (auto& r : rules) f.routes["r" + std::to_string(i++)] = Route{r};
  return f;
}

TEST(RouteRanking, PriorityThenRuleLengthThenName) {
  Configuration c = OneBackend();
  c.frontends["short"] = Fe({"PathPrefix: /a"});
  c.frontends["long"] = Fe({"PathPrefix: /a/b"});
  c.frontends["pinned"] = Fe({"PathPrefix: /"}, 50);
  c.frontends["tie-b"] = Fe({"PathPrefix: /t/"});
  c.frontends["tie-a"] = Fe({"PathPrefix: /t/"});
  auto t = RouteTable::Build(c, {}, nullptr);
  int ep = t->EntryPointIndex("http");
  auto match = [&](std::string_view path) {
    RouteMatch m;
    boost::beast::http::fields h;
    return t->Match(ep, RequestView{"GET", path, "", &h}, m) ? m.frontend->name : std::string();
  };
  EXPECT_EQ(match("/a/b/c"), "pinned");  // explicit priority 50 beats lengths 14 and 16
  c.frontends["pinned"].priority = 1;
  t = RouteTable::Build(c, {}, nullptr);
  EXPECT_EQ(match("/a/b/c"), "long");
  EXPECT_EQ(match("/a/x"), "short");
  EXPECT_EQ(match("/zzz"), "pinned");
  EXPECT_EQ(match("/t/1"), "tie-a");  // equal rank: name order, whatever the map order was
}

TEST(RouteRanking, DefaultEntryPointsApplyToFrontendsWithoutAny) {
  Configuration c = OneBackend();
  c.frontends["f"] = Fe({"PathPrefix: /"});
  c.frontends["f"].entryPoints.clear();
  auto t = RouteTable::Build(c, {"http", "https"}, nullptr);
  EXPECT_GE(t->EntryPointIndex("http"), 0);
  EXPECT_GE(t->EntryPointIndex("https"), 0);
}

TEST(RuleCompile, RulesMustAllMatch) {
  struct R {
    std::vector<std::string> rules;
    std::string method, path, host, header_value;
    bool match;
  };
  const R cases[] = {
      {{"PathPrefix: /a", "Method: GET,HEAD"}, "HEAD", "/a/1", "h", "", true},
      {{"PathPrefix: /a", "Method: GET"}, "POST", "/a/1", "h", "", false},
      {{"Host: Example.com", "PathPrefix: /"}, "GET", "/", "example.com:8080", "", true},
      {{"Host: example.com"}, "GET", "/", "other.com", "", false},
      {{"Headers: X-T,v1"}, "GET", "/", "h", "v1", true},
      {{"Headers: X-T,v1"}, "GET", "/", "h", "v10", false},
      {{"Headers: X-T,v1"}, "GET", "/", "h", "", false},
      {{"HeadersRegexp: X-T,^v[0-9]+$"}, "GET", "/", "h", "v10", true},
      {{"HeadersRegexp: X-T,.*"}, "GET", "/", "h", "", false},  // absent header never matches
      {{"Path: /a/{id}"}, "GET", "/a/12", "h", "", true},
      {{"Path: /a/{id}"}, "GET", "/a/12/b", "h", "", false},
      {{"Path: /a/{id:[0-9]{1,3}}"}, "GET", "/a/123", "h", "", true},
      {{"Path: /a/{id:[0-9]{1,3}}"}, "GET", "/a/1234", "h", "", false},
      {{"Path: /a.b"}, "GET", "/aXb", "h", "", false},  // literal dots are not regex dots
      {{"PathPrefix: /v/{ver:[0-9]+}/"}, "GET", "/v/2/x", "h", "", true},
      {{"Path: /one,/two"}, "GET", "/two", "h", "", true},
      {{"PathPrefix: /a; Method: PUT"}, "PUT", "/a", "h", "", true},
  };
  for (const R& c : cases) {
    SCOPED_TRACE(c.rules[0] + " " + c.method + " " + c.path);
    Configuration cfg = OneBackend();
    cfg.frontends["f"] = Fe(c.rules);
    auto t = RouteTable::Build(cfg, {}, nullptr);
    ASSERT_EQ(t->frontends().size(), 1u);
    boost::beast::http::fields h;
    if (!c.header_value.empty()) h.set("X-T", c.header_value);
    RouteMatch m;
    EXPECT_EQ(t->Match(0, RequestView{c.method, c.path, c.host, &h}, m), c.match);
  }
}

TEST(RuleCompile, InvalidRulesAreRefused) {
  const char* bad[] = {"Nonsense: /a", "PathPrefix /a", "Path: /a/{x:(}", "HeadersRegexp: X-T,(",
                       "Headers: X-T", "ReplacePathRegex: ^/a$"};
  for (const char* rule : bad) {
    SCOPED_TRACE(rule);
    EXPECT_FALSE(CompileFrontend("f", Fe({rule})));
  }
}

TEST(RuleCompile, ReplacePathRegexTakesGoReplacement) {
  Configuration cfg = OneBackend();
  cfg.frontends["f"] = Fe({"PathPrefix: /api/", "ReplacePathRegex: ^/api/v2/(.*) /api/${1}/x"});
  auto t = RouteTable::Build(cfg, {}, nullptr);
  boost::beast::http::fields h;
  RouteMatch m;
  ASSERT_TRUE(t->Match(0, RequestView{"GET", "/api/v2/users", "", &h}, m));
  EXPECT_EQ(m.path, "/api/users/x");
  EXPECT_TRUE(m.replaced);
  ASSERT_TRUE(t->Match(0, RequestView{"GET", "/api/v1/users", "", &h}, m));
  EXPECT_FALSE(m.rewritten);  // no match of the regex: path untouched
}

TEST(RouteTableScale, ManyFrontendsStillFindTheRightOne) {
  Configuration cfg = OneBackend();
  for (int i = 0; i < 2000; ++i) {
    cfg.frontends["svc" + std::to_string(i)] = Fe({"PathPrefixStrip: /svc" + std::to_string(i) + "/"});
  }
  cfg.frontends["catch-all"] = Fe({"PathPrefix: /"}, 1);
  auto t = RouteTable::Build(cfg, {}, nullptr);
  boost::beast::http::fields h;
  RouteMatch m;
  ASSERT_TRUE(t->Match(0, RequestView{"GET", "/svc1234/x", "", &h}, m));
  EXPECT_EQ(m.frontend->name, "svc1234");
  EXPECT_EQ(m.path, "/x");
  // "/svc12/" is a literal prefix of nothing else: "/svc123/..." must not match it.
  ASSERT_TRUE(t->Match(0, RequestView{"GET", "/svc12/y", "", &h}, m));
  EXPECT_EQ(m.frontend->name, "svc12");
  ASSERT_TRUE(t->Match(0, RequestView{"GET", "/nothing", "", &h}, m));
  EXPECT_EQ(m.frontend->name, "catch-all");
}

}  // namespace
}  // namespace zv::platform::gantry
