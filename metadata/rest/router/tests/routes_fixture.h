// The route table over handlers that only name themselves ("<operation>
// <params>" with 200), and the callers the guards know: "user", "admin",
// "service" and "service-admin" tokens, "basic" credentials, or none.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/rest/router/routes.h"
#include "metadata/services/auth/testing/fake_access.h"
#include "metadata/services/testing/fixed_server_bearer.h"
#include "platform/http/testing/recorder.h"

namespace zv::metadata::rest::router::testing {

using namespace std::chrono_literals;
namespace http = platform::http;
using commons::rest::HandlerContext;

inline void Reached(HandlerContext& c, const std::string& op) {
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
    model::Config c;
    c.Port = 8086;
    c.TokenCache.Timeout = 60s;
    AppContainer::Bearers b;
    b.logger = std::make_shared<base::db::testing::RecordingLoggerBearer>();
    b.config = std::make_shared<base::db::testing::FixedConfigBearer>(c, "");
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
    routes_ = InitRoutes(in);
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
  Routes routes_;
};

}  // namespace zv::metadata::rest::router::testing
