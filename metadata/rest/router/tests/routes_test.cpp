// Every route of the table with every kind of caller: which requests reach
// which handler operation and which the guards refuse, over handlers that
// only name themselves.
#include "metadata/rest/router/routes.h"

#include <gtest/gtest.h>

#include <string>

#include "metadata/services/auth/tests/fake_access.h"
#include "metadata/services/common/db/tests/fake_bearers.h"
#include "metadata/services/testing/fixed_server_bearer.h"
#include "platform/http/testing/recorder.h"

namespace zv::metadata::rest::router {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using commons::rest::HandlerContext;

void Reached(HandlerContext& c, const std::string& op) {
  c.String(200, "%s %s", op, c.Param("pkgid") + "|" + c.Param("name") + "|" + c.Param("repoKey") + "|" + c.Param("path"));
}

struct Handlers final : handlers::SystemHandler,
                        handlers::PackageHandler,
                        handlers::VersionHandler,
                        handlers::FileHandler,
                        handlers::SearchHandler,
                        handlers::PathHandler,
                        handlers::StatsHandler,
                        handlers::MetricsHandler,
                        handlers::SwaggerHandler,
                        graphql::GraphqlHandler {
  void Ping(HandlerContext& c) override { Reached(c, "Ping"); }
  void ServiceId(HandlerContext& c) override { Reached(c, "ServiceId"); }
  void SupportBundle(HandlerContext& c) override { Reached(c, "SupportBundle"); }
  void CreateOrUpdatePackage(HandlerContext& c, http::Request&, http::ResponseWriter&) override {
    Reached(c, "CreateOrUpdatePackage");
  }
  void CreatePackage(HandlerContext& c) override { Reached(c, "CreatePackage"); }
  void DeletePackageByName(HandlerContext& c) override { Reached(c, "DeletePackageByName"); }
  void GetPackageById(HandlerContext& c) override { Reached(c, "GetPackageById"); }
  void GetPackageBySimpleQuery(HandlerContext& c) override { Reached(c, "GetPackageBySimpleQuery"); }
  void CreateOrUpdateVersion(HandlerContext& c, http::Request&, http::ResponseWriter&) override {
    Reached(c, "CreateOrUpdateVersion");
  }
  void CreateVersion(HandlerContext& c) override { Reached(c, "CreateVersion"); }
  void DeleteVersionByName(HandlerContext& c) override { Reached(c, "DeleteVersionByName"); }
  void GetVersionByName(HandlerContext& c) override { Reached(c, "GetVersionByName"); }
  void CreateFile(HandlerContext& c) override { Reached(c, "CreateFile"); }
  void GetFileBySimpleQuery(HandlerContext& c) override { Reached(c, "GetFileBySimpleQuery"); }
  // Both the search and the GraphQL endpoint.
  void Query(HandlerContext& c) override { Reached(c, "Query"); }
  void DeletePath(HandlerContext& c) override { Reached(c, "DeletePath"); }
  void CountPackages(HandlerContext& c) override { Reached(c, "CountPackages"); }
  void Put(HandlerContext& c) override { Reached(c, "Put"); }
  void Get(HandlerContext& c) override { Reached(c, "Get"); }
  void GetDocumentation(HandlerContext& c, http::Request&, http::ResponseWriter&) override {
    Reached(c, "GetDocumentation");
  }
  void GraphIql(HandlerContext& c) override { Reached(c, "GraphIql"); }
};

using services::testing::FixedServerBearer;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services::models::Config c;
    c.Port = 8086;
    c.TokenCache.Timeout = 60s;
    AppContainer::Bearers b;
    b.logger = std::make_shared<services::common::db::testing::RecordingLoggerBearer>();
    b.config = std::make_shared<services::common::db::testing::FixedConfigBearer>(c, "");
    container_ = std::make_shared<AppContainer>(zv::Context::Background(), b);
    auto& t = access_->tokens->claims;
    t["user"] = {{"sub", "zvau@01/users/alice"}, {"scp", "applied-permissions/user"}};
    t["admin"] = {{"sub", "zvau@01/users/root"}, {"scp", "applied-permissions/admin"}};
    t["service"] = {{"sub", "zvdp@inst"}, {"scp", ""}};
    t["service-admin"] = {{"sub", "zvdp@inst"}, {"scp", "applied-permissions/admin"}};
    auto auth = services::auth::NewAuthorizationService(*container_, access_, util::serviceid::ServiceId(1, "abc"));
    services::httpserver::RouterServiceOptions o;
    o.address = "127.0.0.1:0";
    service_ = std::make_shared<services::httpserver::RouterService>(*container_, std::make_shared<FixedServerBearer>(),
                                                                    o);
    auto h = std::make_shared<Handlers>();
    RouteInput in{service_, auth, h, h, h, h, h, h, h, h, h, h};
    InitRoutes(in);
  }

  std::pair<int, std::string> Call(const std::string& method, const std::string& target, const std::string& token) {
    http::Header headers;
    if (token == "basic") {
      headers.Set("Authorization", "Basic YTpi");
    } else if (!token.empty()) {
      headers.Set("Authorization", "Bearer " + token);
    }
    auto r = http::testing::MakeRequest(method, target, headers);
    http::testing::ResponseRecorder w;
    service_->Engine().Serve(w, r);
    return {w.StatusCode(), w.Body()};
  }

  using AppContainer = common::context::container::AppContainer;
  std::shared_ptr<AppContainer> container_;
  std::shared_ptr<services::auth::testing::FakeClient> access_ = std::make_shared<services::auth::testing::FakeClient>();
  std::shared_ptr<services::httpserver::RouterService> service_;
};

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
