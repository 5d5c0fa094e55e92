#include "platform/http/server/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/http/testing/recorder.h"

namespace zv::platform::http {
namespace {

using testing::MakeRequest;
using testing::ResponseRecorder;

// Answers with the route's name and its parameters, "name a=1 b=2".
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.Params()) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

class RouterTableTest : public ::testing::Test {
 protected:
  RouterTableTest() {
    router_.Handle("GET", "/api/v1/packages/:pkgid", Named("package"));
    router_.Handle("GET", "/api/v1/packages/count", Named("count"));
    router_.Handle("HEAD", "/api/v1/packages/count", Named("count head"));
    router_.Handle("GET", "/api/v1/packages/:pkgid/versions/:name", Named("version"));
    router_.Handle("DELETE", "/api/v1/path/:repoKey", Named("repo"));
    router_.Handle("DELETE", "/api/v1/path/:repoKey/:path", Named("path"));
    router_.Handle("GET", "/static/*filepath", Named("static"));
    router_.Handle("GET", "/api-docs/", Named("docs"));
    RouteGroup v1 = router_.Group("/api/v1");
    v1.Handle("POST", "/query", Named("query"));
    v1.Group("/query").Handle("GET", "graphiql", Named("graphiql"));
  }
  Router router_;
};

TEST_F(RouterTableTest, Routes) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/api/v1/packages/abc", 200, "package pkgid=abc", ""},
      {"GET", "/api/v1/packages/count", 200, "count", ""},  // literal beats parameter
      {"GET", "/api/v1/packages/a%2Fb/versions/1.0%2B2", 200, "version pkgid=a/b name=1.0+2", ""},
      {"DELETE", "/api/v1/path/repo", 200, "repo repoKey=repo", ""},
      {"DELETE", "/api/v1/path/repo/a%2Fb%2Fc.jar", 200, "path repoKey=repo path=a/b/c.jar", ""},
      {"DELETE", "/api/v1/path/repo/a/b", 404, "404 page not found", ""},
      {"GET", "/api/v1/packages/%zz", 200, "package pkgid=%zz", ""},  // undecodable stays raw
      {"GET", "/static/css/site%20a.css", 200, "static filepath=/css/site a.css", ""},
      {"GET", "/static/", 200, "static filepath=/", ""},
      {"GET", "/api//v1/packages/./abc", 200, "package pkgid=abc", ""},
      {"GET", "/api/v1/packages/x/../count", 200, "count", ""},
      {"GET", "/api/v1/query/graphiql", 200, "graphiql", ""},
      {"POST", "/api/v1/query", 200, "query", ""},
      // Trailing-slash redirects: 301 for GET and HEAD, 307 otherwise; the
      // Location is relative to the request (a proxy's prefix stays) and
      // keeps the query; an unclean path gets the absolute one.
      {"GET", "/api-docs", 301, "", "./api-docs/"},
      {"GET", "/api-docs?x=1&y", 301, "", "./api-docs/?x=1&y"},
      {"HEAD", "/api-docs", 301, "", "./api-docs/"},
      {"GET", "/static", 301, "", "./static/"},
      {"GET", "/api/v1/packages/abc/", 301, "", "../abc"},
      {"GET", "/api/v1/packages/abc/?q=%20", 301, "", "../abc?q=%20"},
      {"POST", "/api/v1/query/", 307, "", "../query"},
      {"GET", "/api//v1/packages/abc/", 301, "", "/api/v1/packages/abc"},
      {"GET", "/api/v1/packages/a:b/", 301, "", "../a:b"},
      // HEAD takes the GET route (the server drops the body), a HEAD route
      // of its own first; a path without GET has none.
      {"HEAD", "/api/v1/packages/abc", 200, "package pkgid=abc", ""},
      {"HEAD", "/static/a.css", 200, "static filepath=/a.css", ""},
      {"HEAD", "/api/v1/packages/count", 200, "count head", ""},
      {"HEAD", "/api/v1/path/repo", 405, "405 method not allowed", ""},
      {"HEAD", "/nothing", 404, "404 page not found", ""},
      // Paths that exist under other methods only.
      {"GET", "/api/v1/query", 405, "405 method not allowed", ""},
      {"PUT", "/api/v1/path/repo", 405, "405 method not allowed", ""},
      {"GET", "/nothing", 404, "404 page not found", ""},
      {"GET", "/", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseRecorder w;
    Request r = MakeRequest(c.method, c.target);
    router_.Serve(w, r);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Headers().Get("Location"), c.location);
  }
}

TEST_F(RouterTableTest, MethodNotAllowedListsTheMethods) {
  // A GET route serves HEAD too, so both are allowed.
  for (const auto& [target, allow] : {std::pair{"/api/v1/path/repo", "DELETE"}, std::pair{"/api/v1/packages/abc", "GET, HEAD"}}) {
    ResponseRecorder w;
    Request r = MakeRequest("POST", target);
    router_.Serve(w, r);
    EXPECT_EQ(w.StatusCode(), 405) << target;
    EXPECT_EQ(w.Headers().Get("Allow"), allow) << target;
    EXPECT_EQ(w.Headers().Get("Content-Type"), "text/plain") << target;
  }
}

TEST_F(RouterTableTest, PatternIsKeptOnTheRequest) {
  ResponseRecorder w;
  Request r = MakeRequest("GET", "/api/v1/packages/p1/versions/2");
  router_.Serve(w, r);
  EXPECT_EQ(r.Pattern(), "/api/v1/packages/:pkgid/versions/:name");
  EXPECT_EQ(r.Param("name"), "2");
  EXPECT_EQ(r.Param("missing"), "");
}

TEST(RouterRedirectTest, NeverToAnotherHost) {
  Router router;
  router.Handle("GET", "/:name", Named("name"));
  for (std::string target : {"//evil.example/", "/\\evil.example/"}) {
    ResponseRecorder w;
    Request r = MakeRequest("GET", target);
    router.Serve(w, r);
    std::string location = w.Headers().Get("Location");
    EXPECT_FALSE(location.rfind("//", 0) == 0 || location.rfind("/\\", 0) == 0) << target << " -> " << location;
  }
}

TEST(RouterOptionsTest, FeaturesCanBeSwitchedOff) {
  Router router(RouterOptions{.redirect_trailing_slash = false, .method_not_allowed = false});
  router.Handle("POST", "/a/", Named("a"));
  for (const auto& [method, target] : {std::pair{"POST", "/a"}, std::pair{"GET", "/a/"}}) {
    ResponseRecorder w;
    Request r = MakeRequest(method, target);
    router.Serve(w, r);
    EXPECT_EQ(w.StatusCode(), 404) << method << " " << target;
  }
}

// Records the order in which middlewares and handlers run.
Middleware Tracer(std::vector<std::string>& log, std::string name) {
  return [&log, name](ResponseWriter& w, Request& r, const Next& next) {
    log.push_back(name);
    next(w, r);
    log.push_back("/" + name);
  };
}

TEST(RouterMiddlewareTest, OrderGroupsAndAbort) {
  std::vector<std::string> log;
  Router router;
  router.Handle("GET", "/open", [&](ResponseWriter&, Request&) { log.push_back("open"); });
  router.Use(Tracer(log, "global"));  // also wraps routes added before it
  RouteGroup api = router.Group("/api", Tracer(log, "api"));
  api.Handle("GET", "/items", [&](ResponseWriter&, Request&) { log.push_back("items"); });
  Middleware refuse = [&](ResponseWriter& w, Request&, const Next&) {
    log.push_back("refuse");
    w.WriteHeader(401);
    (void)w.Write(R"({"reason":"no token"})");
  };
  api.Group("", refuse).Handle("DELETE", "/items/:id", [&](ResponseWriter&, Request&) { log.push_back("delete"); });

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"GET", "/open", 200, {"global", "open", "/global"}},
      {"GET", "/api/items", 200, {"global", "api", "items", "/api", "/global"}},
      {"DELETE", "/api/items/7", 401, {"global", "api", "refuse", "/api", "/global"}},
      // The framework's own answers pass the global middlewares only...
      {"GET", "/missing", 404, {"global", "/global"}},
      {"POST", "/api/items", 405, {"global", "/global"}},
      // ...and redirects none.
      {"GET", "/api/items/", 301, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    log.clear();
    ResponseRecorder w;
    Request r = MakeRequest(c.method, c.target);
    router.Serve(w, r);
    EXPECT_EQ(w.StatusCode(), c.status);
    EXPECT_EQ(log, c.log);
  }
}

// A middleware that replaces the writer: the handler writes through it.
class UpperWriter : public testing::ResponseRecorder {
 public:
  explicit UpperWriter(ResponseWriter& inner) : inner_(inner) {}
  Status Write(std::string_view data) override {
    std::string up(data);
    for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return inner_.Write(up);
  }

 private:
  ResponseWriter& inner_;
};

TEST(RouterMiddlewareTest, WriterAndValuesFlowDownTheChain) {
  Router router;
  router.Use([](ResponseWriter& w, Request& r, const Next& next) {
    r.Values().Set("user", std::string("alice"));
    UpperWriter upper(w);
    next(upper, r);
  });
  router.Handle("GET", "/me", [](ResponseWriter& w, Request& r) {
    const std::string* user = r.Values().Get<std::string>("user");
    (void)w.Write(user ? "hello " + *user : "nobody");
  });
  ResponseRecorder w;
  Request r = MakeRequest("GET", "/me");
  router.Serve(w, r);
  EXPECT_EQ(w.Body(), "HELLO ALICE");
}

TEST(RouterRegistrationTest, ProgrammingErrorsThrow) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"/a/:id", "/a/:name"},      // two names for one parameter
      {"/f/*rest", "/f/*other"},   // two names for one catch-all
      {"/x", "/x"},                // the same route twice
      {"/c/*rest/more", ""},       // catch-all not last
      {"/p/:", ""},                // unnamed parameter
  };
  for (const auto& [first, second] : bad) {
    Router router;
    auto add = [&](const std::string& p) { router.Handle("GET", p, Named("h")); };
    if (second.empty()) {
      EXPECT_THROW(add(first), std::logic_error) << first;
    } else {
      add(first);
      EXPECT_THROW(add(second), std::logic_error) << second;
    }
  }
  Router router;
  router.Handle("GET", "/same", Named("get"));
  EXPECT_NO_THROW(router.Handle("POST", "/same", Named("post")));
}

TEST(RouterRegistrationTest, JoinPaths) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "/a", "/a"},           {"/api", "", "/api"},         {"/api/", "", "/api/"},
      {"/api", "v1", "/api/v1"},  {"/api/", "/v1/", "/api/v1/"}, {"/api", "/", "/api/"},
      {"/q", "graphiql", "/q/graphiql"},
  };
  for (const auto& [prefix, rel, want] : cases) EXPECT_EQ(JoinPaths(prefix, rel), want) << prefix << " + " << rel;
}

}  // namespace
}  // namespace zv::platform::http
