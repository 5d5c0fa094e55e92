// Every route of the table with every kind of caller: which requests reach
// which handler operation and which the guards refuse, over handlers that
// only name themselves.
#include "metadata/rest/router/tests/routes_fixture.h"

namespace zv::metadata::rest::router {
namespace {

using testing::RoutesTest;

TEST_F(RoutesTest, EveryRouteWithItsGuards) {
  // Who gets through: "any" (no token needed), "auth" (any verified token),
  // "service-admin" (a service token with the admin scope), "admin".
  struct Route {
    const char* method;
    const char* target;
    const char* op;
    const char* guard;
  };
  const Route routes[] = {
      {"GET", "/api-docs/index.html", "GetDocumentation", "any"},
      {"GET", "/api/v1/system/ping", "Ping", "any"},
      {"GET", "/api/v1/system/service_id", "ServiceId", "any"},
      {"PUT", "/api/v1/system/support/bundle/b1", "SupportBundle", "service-admin"},
      {"POST", "/api/v1/packages", "CreatePackage", "service-admin"},
      {"GET", "/api/v1/packages?name=a", "GetPackageBySimpleQuery", "auth"},
      {"PATCH", "/api/v1/packages/npm:%2F%2Fa", "CreateOrUpdatePackage", "service-admin"},
      {"GET", "/api/v1/packages/a", "GetPackageById", "auth"},
      {"DELETE", "/api/v1/packages/a", "DeletePackageByName", "service-admin"},
      {"POST", "/api/v1/packages/a/versions", "CreateVersion", "service-admin"},
      {"GET", "/api/v1/packages/x/versions/1.0", "GetVersionByName", "auth"},
      {"PATCH", "/api/v1/packages/a/versions/1.0", "CreateOrUpdateVersion", "service-admin"},
      {"DELETE", "/api/v1/packages/a/versions/1.0", "DeleteVersionByName", "service-admin"},
      {"POST", "/api/v1/files", "CreateFile", "service-admin"},
      {"GET", "/api/v1/files?sha256=ab", "GetFileBySimpleQuery", "service-admin"},
      {"POST", "/api/v1/search", "Query", "auth"},
      {"DELETE", "/api/v1/path/repo", "DeletePath", "service-admin"},
      {"DELETE", "/api/v1/path/repo/a%2Fb", "DeletePath", "service-admin"},
      {"PUT", "/api/v1/stats", "Put", "service-admin"},
      {"GET", "/api/v1/stats/packages/count", "CountPackages", "auth"},
      {"GET", "/api/v1/metrics", "Get", "admin"},
      {"GET", "/api/v1/query/graphiql", "GraphIql", "any"},
      {"POST", "/api/v1/query", "Query", "auth"},
  };
  const char* callers[] = {"", "user", "service", "service-admin", "admin"};
  for (const auto& route : routes) {
    for (const std::string caller : callers) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " as '" + caller + "'");
      const std::string guard = route.guard;
      bool allowed = guard == "any" || (guard == "auth" && !caller.empty()) ||
                     (guard == "service-admin" && caller == "service-admin") ||
                     (guard == "admin" && (caller == "admin" || caller == "service-admin"));
      auto [status, body] = Call(route.method, route.target, caller);
      if (allowed) {
        EXPECT_EQ(status, 200);
        EXPECT_EQ(body.rfind(std::string(route.op) + " ", 0), 0u) << body;
      } else {
        EXPECT_EQ(status, 401) << body;
        EXPECT_NE(body.find("\"reason\""), std::string::npos) << body;
      }
    }
  }
}

TEST_F(RoutesTest, RawPathParametersAndUnmatchedRequests) {
  EXPECT_EQ(Call("DELETE", "/api/v1/path/repo/a%2Fb", "service-admin").second, "DeletePath ||repo|a/b");
  EXPECT_EQ(Call("GET", "/api/v1/packages/npm:%2F%2Fa", "user").second, "GetPackageById npm://a|||");
  EXPECT_EQ(Call("GET", "/api/v1/packages/x/versions/1.0%2Bbuild", "user").second, "GetVersionByName x|1.0+build||");
  // Ping verifies a token when there is one; Basic credentials are refused.
  EXPECT_EQ(Call("GET", "/api/v1/system/ping", "basic").first, 401);
  EXPECT_EQ(Call("GET", "/api/v1/packages", "").first, 401);
  EXPECT_EQ(Call("PUT", "/api/v1/packages", "user").first, 405);
  EXPECT_EQ(Call("GET", "/api/v1/nothing", "user").first, 404);
  // The GraphQL endpoint is a POST only; its page is a GET that verifies a
  // token when one is sent.
  EXPECT_EQ(Call("GET", "/api/v1/query", "user").first, 405);
  EXPECT_EQ(Call("GET", "/api/v1/query/graphiql", "basic").first, 401);
  auto redirect = Call("GET", "/api-docs", "");
  EXPECT_EQ(redirect.first, 301);
}

}  // namespace
}  // namespace zv::metadata::rest::router
