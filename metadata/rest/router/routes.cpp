#include "metadata/rest/router/routes.h"

#include <string>
#include <vector>

#include "commons/rest/handler_context.h"

namespace zv::metadata::rest::router {
namespace {

namespace http = platform::http;
using commons::rest::CastContext;
using commons::rest::CastFullContext;
using commons::rest::HandlerContext;

// Registers routes on a group and remembers them: their full patterns name
// the APM transactions.
class Registrar {
 public:
  explicit Registrar(std::vector<RegisteredRoute>& routes) : routes_(routes) {}

  // `middlewares` run after the group's, in order, before the handler.
  void Handle(const http::RouteGroup& group, std::string_view method, std::string_view pattern,
              std::vector<http::Middleware> middlewares, http::Handler handler) {
    group.SubGroup("", std::move(middlewares)).Handle(method, pattern, std::move(handler));
    routes_.push_back({std::string(method), http::JoinPaths(group.Prefix(), pattern)});
  }

 private:
  std::vector<RegisteredRoute>& routes_;
};

template <class H, class F>
http::Handler C(const std::shared_ptr<H>& h, F method) {
  return CastContext([h, method](HandlerContext& c) { ((*h).*method)(c); });
}
template <class H, class F>
http::Handler F3(const std::shared_ptr<H>& h, F method) {
  return CastFullContext([h, method](HandlerContext& c, http::Request& r, http::ResponseWriter& w) {
    ((*h).*method)(c, r, w);
  });
}

void v1Routes(const http::RouteGroup& v1, const RouteInput& in, Registrar& reg) {
  auto& auth = *in.authService;
  const auto authRequired = auth.AuthRequired();
  const auto serviceAdmin = auth.ServiceAdminRequired();

  auto system = v1.Group("/system");
  reg.Handle(system, "GET", "/ping", {auth.AuthOptional()}, C(in.systemHandler, &handlers::SystemHandler::Ping));
  reg.Handle(system, "GET", "/service_id", {auth.AuthOptional()},
             C(in.systemHandler, &handlers::SystemHandler::ServiceId));
  reg.Handle(system, "PUT", "/support/bundle/:id", {authRequired, serviceAdmin},
             C(in.systemHandler, &handlers::SystemHandler::SupportBundle));

  if (in.packageHandler && in.versionHandler) {
    using P = handlers::PackageHandler;
    using V = handlers::VersionHandler;
    auto packages = v1.Group("/packages", authRequired);
    const auto& p = in.packageHandler;
    reg.Handle(packages, "POST", "", {serviceAdmin}, C(p, &P::CreatePackage));
    reg.Handle(packages, "GET", "", {}, C(p, &P::GetPackageBySimpleQuery));
    reg.Handle(packages, "PATCH", "/:pkgid", {serviceAdmin}, F3(p, &P::CreateOrUpdatePackage));
    reg.Handle(packages, "GET", "/:pkgid", {}, C(p, &P::GetPackageById));
    reg.Handle(packages, "DELETE", "/:pkgid", {serviceAdmin}, C(p, &P::DeletePackageByName));
    auto versions = packages.Group("/:pkgid/versions");
    const auto& v = in.versionHandler;
    reg.Handle(versions, "POST", "", {serviceAdmin}, C(v, &V::CreateVersion));
    reg.Handle(versions, "GET", "/:name", {}, C(v, &V::GetVersionByName));
    reg.Handle(versions, "PATCH", "/:name", {serviceAdmin}, F3(v, &V::CreateOrUpdateVersion));
    reg.Handle(versions, "DELETE", "/:name", {serviceAdmin}, C(v, &V::DeleteVersionByName));
  }

  if (in.fileHandler) {
    using F = handlers::FileHandler;
    auto files = v1.Group("/files", authRequired);
    reg.Handle(files, "POST", "", {serviceAdmin}, C(in.fileHandler, &F::CreateFile));
    reg.Handle(files, "GET", "", {serviceAdmin}, C(in.fileHandler, &F::GetFileBySimpleQuery));
  }

  if (in.searchHandler) {
    reg.Handle(v1, "POST", "/search", {authRequired}, C(in.searchHandler, &handlers::SearchHandler::Query));
  }

  if (in.pathHandler) {
    auto path = v1.Group("/path", authRequired);
    reg.Handle(path, "DELETE", "/:repoKey", {serviceAdmin}, C(in.pathHandler, &handlers::PathHandler::DeletePath));
    reg.Handle(path, "DELETE", "/:repoKey/:path", {serviceAdmin},
               C(in.pathHandler, &handlers::PathHandler::DeletePath));
  }

  if (in.statsHandler) {
    using S = handlers::StatsHandler;
    auto stats = v1.Group("/stats", authRequired);
    // Raising counts is a write: only services that administer may do it.
    reg.Handle(stats, "PUT", "", {serviceAdmin}, C(in.statsHandler, &S::Put));
    reg.Handle(stats, "GET", "/packages/count", {}, C(in.statsHandler, &S::CountPackages));
  }

  auto metrics = v1.Group("/metrics", authRequired);
  reg.Handle(metrics, "GET", "", {auth.AdminRequired()}, C(in.metricsHandler, &handlers::MetricsHandler::Get));

  if (in.graphqlHandler) {
    auto query = v1.Group("/query");
    reg.Handle(query, "GET", "graphiql", {auth.AuthOptional()}, graphql::GraphIqlRoute(in.graphqlHandler));
    reg.Handle(query, "POST", "", {authRequired}, graphql::QueryRoute(in.graphqlHandler));
  }
}

}  // namespace

Routes InitRoutes(const RouteInput& in) {
  auto& engine = in.routerService->Engine();
  Routes routes;
  Registrar reg(routes.registered);
  auto docs = engine.Group("/api-docs");
  reg.Handle(docs, "GET", "/*any", {}, F3(in.swaggerHandler, &handlers::SwaggerHandler::GetDocumentation));
  auto v1 = engine.Group("/api").Group("/v1");
  v1Routes(v1, in, reg);
  // Every route that takes a body requires a token: it is checked before the
  // body is read, so that no caller without one fills the disk.
  in.routerService->SetBodyGate(http::GateByMiddleware(in.authService->AuthRequired()));
  std::vector<std::string> patterns;
  for (const auto& r : routes.registered) patterns.push_back(r.pattern);
  in.routerService->SetNewRelicMetricsEndpoints(patterns);
  return routes;
}

}  // namespace zv::metadata::rest::router
