// The engine's own API (configuration, health) and ping routes.

#include <unistd.h>

#include <map>

#include <boost/beast/http/field.hpp>

#include "platform/encoding/json_dump.h"
#include "platform/format/format.h"
#include "platform/gantry/engine.h"

namespace zv::platform::gantry {

namespace http = boost::beast::http;

void Engine::AddEngineRoutes() {
  const GlobalConfig& g = global;
  if (g.ping) {
    if (EntryPointRt* ep = FindEntryPoint(g.ping->entryPoint)) {
      ep->router->Handle({"GET", "HEAD"}, "/ping", [](const ApiRequest&, ApiResponse& res) {
        res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body = "OK";
      });
    }
  }
  if (!g.api) return;
  EntryPointRt* ep = FindEntryPoint(g.api->entryPoint);
  if (!ep) return;
  auto json = [](ApiResponse& res, const nlohmann::ordered_json& body) {
    res.headers.set(http::field::content_type, "application/json; charset=utf-8");
    res.body = encoding::DumpJson(body);
  };
  auto file_json = [this]() {
    std::shared_ptr<const Snapshot> snap = Latest();
    if (!snap || !snap->table) return nlohmann::ordered_json::object();
    return ConfigurationToJson(*snap->table->config);
  };
  ep->router->Handle({"GET"}, "/api", [json, file_json](const ApiRequest&, ApiResponse& res) {
    json(res, nlohmann::ordered_json{{"file", file_json()}});
  });
  ep->router->Handle({"GET"}, "/api/providers", [json, file_json](const ApiRequest&, ApiResponse& res) {
    json(res, nlohmann::ordered_json{{"file", file_json()}});
  });
  ep->router->Handle({"GET"}, "/api/providers/{provider}", [json, file_json](const ApiRequest& req, ApiResponse& res) {
    if (req.params.at("provider") != "file") {
      res.status = 404;
      res.headers.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body = "404 page not found\n";
      return;
    }
    json(res, file_json());
  });
  ep->router->Handle({"GET"}, "/health", [this, json](const ApiRequest&, ApiResponse& res) {
    auto now = std::chrono::system_clock::now();
    auto uptime = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_at);
    uint64_t total = 0;
    nlohmann::ordered_json codes = nlohmann::ordered_json::object();
    std::map<int, uint64_t> by_code;
    for (auto& w : workers) {
      total += w->requests.load(std::memory_order_relaxed);
      for (int c = 100; c < 600; ++c) {
        if (uint64_t n = w->status_counts[c].load(std::memory_order_relaxed)) by_code[c] += n;
      }
    }
    for (auto& [c, n] : by_code) codes[std::to_string(c)] = n;
    json(res, nlohmann::ordered_json{{"pid", ::getpid()},
                                     {"uptime", zv::format::Duration(uptime)},
                                     {"uptime_sec", std::chrono::duration<double>(uptime).count()},
                                     {"time", Rfc3339(now, false)},
                                     {"unixtime", std::chrono::duration_cast<std::chrono::seconds>(
                                                      now.time_since_epoch()).count()},
                                     {"total_count", total},
                                     {"total_status_code_count", codes}});
  });
}

}  // namespace zv::platform::gantry
