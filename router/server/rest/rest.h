// The router's own REST API under "/router/api/v1", served on the proxy
// engine's "api" entry point: ping, health, the loaded routing rules, the
// topology views and the support bundle. No listener of its own.
//
// The registry is filled once at start and only read afterwards; handlers
// keep no state between requests, so one Handler serves any number of
// concurrent requests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/gantry/server.h"
#include "router/server/appcontext/appcontext.h"

namespace zv::router::server::rest {

using ApiRequest = ::zv::platform::gantry::ApiRequest;
using ApiResponse = ::zv::platform::gantry::ApiResponse;
using HandlerFunc = std::function<void(const zv::Context& ctx, const ApiRequest&, ApiResponse&)>;

struct Route {
  std::string path;  // "{name}" marks a path parameter
  std::vector<std::string> methods;
  HandlerFunc handlerFunc;
  // Runs on the engine's executor for slow routes, never holding a worker
  // the quick ones need (it asks other nodes, or builds an archive).
  bool slow = false;
};

// The engine's current routing rules as its file provider holds them
// ({"backends", "frontends"}), read in process; nothing while no
// configuration is applied. Safe to call from any thread.
using RulesSource = std::function<std::optional<nlohmann::json>()>;

class RoutesRegistry {
 public:
  virtual ~RoutesRegistry() = default;
  // Where "/router/api/v1/routes" reads the rules; until set it answers 500.
  virtual void SetRulesSource(RulesSource source) = 0;
  virtual void ForEach(const std::function<void(const Route&)>& fn) const = 0;
  virtual std::vector<std::string> NewRelicEndpoints() const = 0;
  // Ends the process with "cannot register route: ..." for a route without
  // method, path or handler.
  virtual void Register(Route route) = 0;
};

// Checks a route; the message names what is missing.
zv::Status ValidateRoute(const Route& route);

// The registry with the routing, system and topology groups registered.
std::shared_ptr<RoutesRegistry> NewRoutesRegistry(const appcontext::Context& app_ctx);

// What the proxy engine handler is given.
class Handler {
 public:
  virtual ~Handler() = default;
  // Adds every route to the engine's internal router of the "api" entry
  // point; each answer carries "X-Zorvik-Service-Id" and "X-Zorvik-Node-Id".
  virtual void AddRoutesTo(platform::gantry::InternalRouter& router) = 0;
  // The engine whose routes were added, for the routing rules answer.
  virtual void SetRulesSource(RulesSource source) = 0;
  virtual std::vector<std::string> NewRelicEndpoints() const = 0;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<RoutesRegistry> routes, appcontext::Context app_ctx);

// Response helpers shared by the handlers.
namespace apiutils {
// JSON with one tab per level when `indent`, compact otherwise.
std::string Marshal(const nlohmann::ordered_json& value, bool indent);
void WriteJson(ApiResponse& res, unsigned status, const nlohmann::ordered_json& value);
// {"message": text}, compact.
void WriteErrorResponse(const zv::Context& ctx, ApiResponse& res, unsigned status, std::string_view message);
}  // namespace apiutils

// Converts the engine's provider answer ({"backends", "frontends"}) into the
// routing rules answer; backends named "router-..." are left out.
nlohmann::ordered_json ConvertRoutingRules(const nlohmann::json& engine_answer);

// The name of a service state, or its number when it has none.
std::string StateName(int state);

}  // namespace zv::router::server::rest
