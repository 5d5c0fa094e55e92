#include "router/server/rest/rest.h"

#include <algorithm>
#include <map>

#include "accessclient/utils/serviceid/serviceid.h"
#include "platform/core/path.h"
#include "platform/http/url.h"
#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"
#include "platform/tracing/span.h"
#include "router/service/support/support.h"
#include "router/utils/log/log.h"
#include "router/utils/parallel/parallel.h"

namespace zv::router::server::rest {
namespace {

using utils::log::Level;
using utils::log::logf;
using json = nlohmann::ordered_json;
namespace sr = ::zv::api::access::serviceregistry;

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::size_t kMaxConcurrentNodeAsks = 8;
constexpr std::string_view kDocumentation = "https://doc.traefik.io/traefik/v1.7/basics/#matchers";

// The rules source shared by the registry and its routing rules handler.
class rulesHolder {
 public:
  void Set(RulesSource source) {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
  }
  std::optional<nlohmann::json> Read() const {
    RulesSource source;
    {
      std::lock_guard lock(mu_);
      source = source_;
    }
    if (!source) return std::nullopt;
    return source();
  }

 private:
  mutable std::mutex mu_;
  RulesSource source_;
};

class routesRegistry : public RoutesRegistry {
 public:
  explicit routesRegistry(std::shared_ptr<rulesHolder> rules)
      : newRelicEndpoints_{"/router/api/v1/gantry/health", "/router/api/v1/gantry/api", "*", "/*"},
        rules_(std::move(rules)) {}
  void SetRulesSource(RulesSource source) override { rules_->Set(std::move(source)); }
  void ForEach(const std::function<void(const Route&)>& fn) const override {
    for (const auto& r : routes_) fn(r);
  }
  std::vector<std::string> NewRelicEndpoints() const override { return newRelicEndpoints_; }
  void Register(Route route) override {
    std::lock_guard lock(routesLock_);
    std::string cut = route.path;
    if (auto p = cut.find("/{"); p != std::string::npos && p > 0) cut.resize(p);
    if (auto p = cut.find('{'); p != std::string::npos) cut.resize(p);
    newRelicEndpoints_.push_back(cut);
    utils::log::DoOrPanicWithMessage("cannot register route", [&] { return ValidateRoute(route); });
    routes_.push_back(std::move(route));
  }

 private:
  std::mutex routesLock_;
  std::vector<Route> routes_;
  std::vector<std::string> newRelicEndpoints_;
  std::shared_ptr<rulesHolder> rules_;
};

std::string RouteText(const Route& r) {
  return zv::format::Sprintf("{path:%s methods:%v handlerFunc:%t}", r.path, r.methods, bool(r.handlerFunc));
}

std::string BaseUrl(const sr::ServiceInfo& s, const sr::Endpoint& e) {
  return zv::format::Sprintf("%s://%s", e.secure() ? "https" : "http", platform::http::JoinHostPort(s.ip(), e.port()));
}

std::shared_ptr<appcontext::HealthService> HealthOf(const appcontext::Context& app) {
  return app.Services() ? app.Services()->Health() : nullptr;
}

service::health::healthmodel::Info RouterHealth(const appcontext::Context& app, const zv::Context& ctx) {
  auto health = HealthOf(app);
  if (!health) return {sr::UNHEALTHY, "Router health service is not available"};
  return health->RouterHealth(ctx);
}

std::vector<sr::ServiceInfo> Topology(const appcontext::Context& app) {
  auto topo = app.Services() ? app.Services()->Topology() : nullptr;
  return topo ? topo->CachedGlobalTopology() : std::vector<sr::ServiceInfo>{};
}

json ServiceHealthJson(const std::string& service_id, const std::string& node_id, const service::health::healthmodel::Info& i) {
  json j = json::object();
  if (!service_id.empty()) j["service_id"] = service_id;
  j["node_id"] = node_id;
  j["state"] = StateName(i.State);
  j["message"] = i.Message;
  return j;
}

// --- system group ---

void Ping(const appcontext::Context& app, const zv::Context& ctx, const ApiRequest&, ApiResponse& res) {
  logf(ctx, Level::kDebug, "Received http ping request");
  const auto h = RouterHealth(app, ctx);
  res.status = h.State == sr::HEALTHY ? 200 : 503;
  res.body = h.State == sr::HEALTHY ? "OK" : h.Message;
  res.headers.set("Content-Type", kTextType);
}

void Health(const appcontext::Context& app, const zv::Context& ctx, const ApiRequest&, ApiResponse& res) {
  const auto router = RouterHealth(app, ctx);
  auto health = HealthOf(app);
  auto services = health ? health->LocalServicesHealth(ctx) : std::vector<service::health::healthmodel::ServiceHealthInfo>{};
  std::stable_sort(services.begin(), services.end(),
                   [](const auto& a, const auto& b) { return a.ServiceId < b.ServiceId; });
  bool healthy = router.State == sr::HEALTHY;
  json list = json::array();
  for (const auto& s : services) {
    healthy = healthy && s.Health.State == sr::HEALTHY;
    list.push_back(ServiceHealthJson(s.ServiceId, s.NodeId, s.Health));
  }
  json body = {{"router", ServiceHealthJson("", app.NodeInfo()->NodeId(), router)}, {"services", list}};
  apiutils::WriteJson(res, healthy ? 200 : 503, body);
}

void SupportBundle(const appcontext::Context& app, const zv::Context& base, const ApiRequest& req,
                   ApiResponse& res) {
  auto service = app.Services() ? app.Services()->SupportBundle() : nullptr;
  if (!service) return apiutils::WriteErrorResponse(base, res, 500, "support bundle service is not available");
  auto [ctx, cancel] = zv::WithTimeout(base, std::chrono::duration_cast<zv::Context::Clock::duration>(
                                                 app.Config()->Get().Router.SupportBundle.AggregationTimeout));
  const auto id_it = req.params.find("id");
  const std::string id = id_it == req.params.end() ? "" : id_it->second;
  if (id.empty()) return apiutils::WriteErrorResponse(ctx, res, 400, "missing bundle id");
  // The id names files and folders.
  if (!commons::supportbundle::IsValidName(id)) {
    return apiutils::WriteErrorResponse(ctx, res, 400, zv::format::Sprintf("invalid bundle id: '%s'", id));
  }
  const auto hit = req.headers.find("X-Zorvik-Service-Id");
  const std::string header = hit == req.headers.end() ? "" : std::string(hit->value());
  auto sid = accessclient::utils::serviceid::Parse(header);
  if (!sid) {
    return apiutils::WriteErrorResponse(ctx, res, 400, zv::format::Sprintf("failed parsing service id: '%s'", header));
  }
  auto params = service::support::DefaultParameters(std::chrono::system_clock::now());
  if (auto st = service::support::DecodeBundleRequest(req.body, params); !st) {
    return apiutils::WriteErrorResponse(ctx, res, 400,
                                        zv::format::Sprintf("failed parsing request body: %+v", st.error()));
  }
  auto bundle = service->CreateBundle(ctx, {id, *sid, app.NodeInfo()->NodeId()}, params);
  cancel();
  if (!bundle) return apiutils::WriteErrorResponse(base, res, 500, bundle.error().Text());
  // Opened here so that a failure is answered as above; the engine then
  // streams the archive from disk as the client takes it.
  std::FILE* f = std::fopen(bundle->ArchivePath.c_str(), "rb");
  if (!f) {
    const auto err = zv::SystemError("open", bundle->ArchivePath, errno);
    logf(base, Level::kError, "Failed streaming support bundle archive: %+v", err);
    return apiutils::WriteErrorResponse(
        base, res, 500,
        zv::format::Sprintf("failed streaming support bundle archive '%s'; it will not be deleted. error: %s",
                            bundle->ArchivePath, err.Text()));
  }
  std::fclose(f);
  logf(base, Level::kTrace, "Initiating stream '%s' to client", bundle->ArchivePath);
  const std::string name(zv::path::Base(bundle->ArchivePath));
  res.status = 200;
  res.headers.set("Content-Type", bundle->ArchiveMimeType);
  res.headers.set("Content-Disposition", "attachment; filename=" + name);
  res.file = bundle->ArchivePath;
  res.file_done = [service, base, archive = *bundle](bool whole) {
    if (whole) logf(base, Level::kDebug, "Successfully streamed support bundle");
    else logf(base, Level::kError, "Failed streaming support bundle archive: %s", "the client did not take it whole");
    // An archive that was not taken whole is of no use either: a new request makes a new one.
    service->DeleteArchiveQuietly(base, archive);
  };
}

// --- routing group ---

// Read in process: asking the engine's own API from here would take a
// second worker of the pool that runs this handler.
void RoutingRules(const rulesHolder& rules, const zv::Context& ctx, const ApiRequest&, ApiResponse& res) {
  auto current = rules.Read();
  if (!current) {
    return apiutils::WriteErrorResponse(ctx, res, 500,
                                        "failed getting local routes: the routing engine has no configuration yet");
  }
  apiutils::WriteJson(res, 200, ConvertRoutingRules(*current));
}

// --- topology group ---

json AskNodeHealth(const appcontext::Context& app, const zv::Context& base, const std::string& url) {
  auto err = [](std::string text) { return json{{"error", {{"message", std::move(text)}}}}; };
  if (!app.HttpClientHolder()) return err("could not create request: no HTTP client");
  auto [ctx, cancel] = zv::WithTimeout(base, std::chrono::seconds(30));
  platform::http::ClientRequest request;
  request.url = url + "/router/api/v1/system/health";
  auto answer = app.HttpClientHolder()->Do(ctx, std::move(request));
  cancel();
  if (!answer) return err("request failed: " + answer.error().Text());
  auto decoded = json::parse(answer->body, nullptr, false);
  if (decoded.is_discarded() || !decoded.is_object()) {
    return err("could not decode json object from response body: invalid JSON object; body: " + answer->body);
  }
  return decoded;
}

// Each node is asked within its own deadline, several at once: one slow
// or unreachable node costs one deadline, not one per node.
void TopologyHealth(const appcontext::Context& app, const zv::Context& ctx, const ApiRequest&, ApiResponse& res) {
  std::map<std::string, json> nodes;
  for (const auto& s : Topology(app)) {
    for (const auto& e : s.endpoints()) {
      nodes.emplace(BaseUrl(s, e), json{{"error", {{"message", "Request was not issued"}}}});
    }
  }
  std::vector<std::pair<const std::string, json>*> asks;
  for (auto& entry : nodes) asks.push_back(&entry);
  utils::parallel::ForEachIndex(asks.size(), kMaxConcurrentNodeAsks,
                                [&](std::size_t i) { asks[i]->second = AskNodeHealth(app, ctx, asks[i]->first); });
  json out = json::object();
  for (auto& [url, value] : nodes) out[url] = std::move(value);
  apiutils::WriteJson(res, 200, json{{"nodes", out}});
}

void TopologyRoutes(const appcontext::Context& app, const zv::Context&, const ApiRequest&, ApiResponse& res) {
  std::map<std::string, json> paths;
  for (const auto& s : Topology(app)) {
    for (const auto& e : s.endpoints()) {
      for (const auto& p : e.paths()) {
        auto& backends = paths.try_emplace(p, json::array()).first->second;
        backends.push_back({{"service_id", s.service_id()},
                            {"node_id", s.node_id()},
                            {"url", BaseUrl(s, e)},
                            {"state", StateName(s.state())},
                            {"last_heartbeat", s.last_heartbeat()}});
      }
    }
  }
  json out = json::object();
  for (auto& [p, b] : paths) out[p] = json{{"backends", std::move(b)}};
  apiutils::WriteJson(res, 200, out);
}

// The request's own trace: a child of the span its caller sent in
// "uber-trace-id", else the first span of a new trace, so that every log line
// of the request and every call made for it carry one trace id.
zv::Context RequestContext(const zv::Context& base, const ApiRequest& req) {
  std::optional<platform::tracing::SpanContext> parent;
  if (auto it = req.headers.find("uber-trace-id"); it != req.headers.end()) {
    parent = platform::tracing::ParseSpanContext(std::string_view(it->value().data(), it->value().size()));
  }
  return platform::tracing::ContextWithSpan(base, platform::tracing::NewSpan(parent));
}

class handler : public Handler {
 public:
  handler(std::shared_ptr<RoutesRegistry> routes, appcontext::Context app)
      : routes_(std::move(routes)), appCtx_(std::move(app)) {}
  void AddRoutesTo(platform::gantry::InternalRouter& router) override {
    routes_->ForEach([&](const Route& route) {
      auto app = appCtx_;
      auto fn = route.handlerFunc;
      router.Handle(route.methods, route.path, [app, fn](const ApiRequest& req, ApiResponse& res) {
        res.headers.set("X-Zorvik-Service-Id", app.NodeInfo()->GetServiceId().GetFormatName());
        res.headers.set("X-Zorvik-Node-Id", app.NodeInfo()->NodeId());
        fn(RequestContext(app.Inner(), req), req, res);
      }, route.slow);
    });
  }
  void SetRulesSource(RulesSource source) override { routes_->SetRulesSource(std::move(source)); }
  std::vector<std::string> NewRelicEndpoints() const override { return routes_->NewRelicEndpoints(); }

 private:
  std::shared_ptr<RoutesRegistry> routes_;
  appcontext::Context appCtx_;
};

}  // namespace

zv::Status ValidateRoute(const Route& route) {
  if (route.methods.empty()) {
    return zv::Fail(zv::Error("route must have at least one method: " + RouteText(route)));
  }
  if (route.path.find_first_not_of(" \t\r\n") == std::string::npos) {
    return zv::Fail(zv::Error("route must have a path: " + RouteText(route)));
  }
  if (!route.handlerFunc) return zv::Fail(zv::Error("route must have a handler: " + RouteText(route)));
  return zv::Ok();
}

std::shared_ptr<RoutesRegistry> NewRoutesRegistry(const appcontext::Context& app) {
  auto rules = std::make_shared<rulesHolder>();
  auto registry = std::make_shared<routesRegistry>(rules);
  using namespace std::placeholders;
  auto bind = [app](void (*fn)(const appcontext::Context&, const zv::Context&, const ApiRequest&, ApiResponse&)) {
    return HandlerFunc([app, fn](const zv::Context& ctx, const ApiRequest& req, ApiResponse& res) {
      fn(app, ctx, req, res);
    });
  };
  // routing, system, topology
  registry->Register({"/router/api/v1/routes", {"GET"},
                      [rules](const zv::Context& ctx, const ApiRequest& req, ApiResponse& res) {
                        RoutingRules(*rules, ctx, req, res);
                      }});
  registry->Register({"/router/api/v1/system/ping", {"GET"}, bind(&Ping)});
  registry->Register({"/router/api/v1/system/health", {"GET"}, bind(&Health)});
  registry->Register({"/router/api/v1/system/support/bundle/{id}", {"PUT"}, bind(&SupportBundle), true});
  registry->Register({"/router/api/v1/topology/health", {"GET"}, bind(&TopologyHealth), true});
  registry->Register({"/router/api/v1/topology/routes", {"GET"}, bind(&TopologyRoutes)});
  return registry;
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<RoutesRegistry> routes, appcontext::Context app_ctx) {
  return std::make_shared<handler>(std::move(routes), std::move(app_ctx));
}

std::string StateName(int state) {
  switch (state) {
    case 0: return "SERVICE_STATE_UNSPECIFIED";
    case 1: return "HEALTHY";
    case 2: return "SHUTTING_DOWN";
    case 3: return "UNHEALTHY";
    case 4: return "UNHEALTHY_PEER";
    default: return std::to_string(state);
  }
}

nlohmann::ordered_json ConvertRoutingRules(const nlohmann::json& answer) {
  json services = json::array();
  const auto backends = answer.value("backends", nlohmann::json::object());
  const auto frontends = answer.value("frontends", nlohmann::json::object());
  for (const auto& [name, backend] : backends.items()) {
    if (name.starts_with("router-")) continue;
    json servers = json::array();
    const auto server_map = backend.value("servers", nlohmann::json::object());
    for (const auto& [_, s] : server_map.items()) {
      servers.push_back({{"url", s.value("url", "")}, {"weight", s.value("weight", 0)}});
    }
    json routes = json::array();
    for (const auto& [_, f] : frontends.items()) {
      if (f.value("backend", "") != name) continue;
      json rules = nullptr;
      const auto route_map = f.value("routes", nlohmann::json::object());
      for (const auto& [__, r] : route_map.items()) {
        if (rules.is_null()) rules = json::array();
        rules.push_back(r.value("rule", ""));
      }
      routes.push_back({{"priority", f.value("priority", 0)}, {"rules", rules}});
    }
    const auto lb = backend.value("loadBalancer", nlohmann::json::object());
    services.push_back({{"name", name},
                        {"load_balancer_method", lb.value("method", "")},
                        {"servers", servers},
                        {"routes", routes}});
  }
  return {{"documentation", kDocumentation}, {"services", services}};
}

namespace apiutils {

std::string Marshal(const nlohmann::ordered_json& value, bool indent) {
  return indent ? platform::encoding::DumpJson(value, 1, '\t') : platform::encoding::DumpJson(value);
}

void WriteJson(ApiResponse& res, unsigned status, const nlohmann::ordered_json& value) {
  res.status = status;
  res.headers.set("Content-Type", kJsonType);
  res.body = Marshal(value, true);
}

void WriteErrorResponse(const zv::Context& ctx, ApiResponse& res, unsigned status, std::string_view message) {
  logf(ctx, Level::kTrace, "Handling http api error: %+v", message);
  res.status = status;
  res.headers.set("Content-Type", kJsonType);
  res.body = Marshal(json{{"message", message}}, false);
}

}  // namespace apiutils
}  // namespace zv::router::server::rest
