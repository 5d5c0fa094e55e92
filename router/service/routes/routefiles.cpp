#include "router/service/routes/routefiles.h"

#include <toml++/toml.h>

#include <map>
#include <sstream>

#include "platform/format/format.h"
#include "router/service/routes/pathfuncs.h"
#include "router/utils/log/log.h"

namespace zv::router::service::routes {

namespace log = ::zv::router::utils::log;
namespace model = ::zv::router::dao::model;

namespace {

constexpr std::string_view kRouteToHeader = "X-Zorvik-Route-To";
// Rank of the default route of a service whose local instance is down:
// above the local route file's frontends (ranked by the length of their
// rule texts), below the blackhole of pinned requests (1000 and more).
constexpr std::int64_t kStandInForLocalPriority = 900;

std::string Render(const toml::table& doc) {
  std::ostringstream out;
  out << doc << '\n';
  return out.str();
}

toml::array EntryPoints(std::initializer_list<std::string_view> names) {
  toml::array a;
  for (auto n : names) a.push_back(std::string(n));
  return a;
}

toml::table Frontend(toml::array entry_points, std::string_view backend, std::optional<std::int64_t> priority,
                     std::vector<std::pair<std::string, std::string>> routes) {
  toml::table f;
  f.insert("entryPoints", std::move(entry_points));
  f.insert("backend", std::string(backend));
  if (priority) f.insert("priority", *priority);
  toml::table r;
  for (auto& [name, rule] : routes) r.insert(name, toml::table{{"rule", rule}});
  f.insert("routes", std::move(r));
  return f;
}

toml::table Backend(std::vector<std::pair<std::string, toml::table>> servers) {
  toml::table s;
  for (auto& [name, server] : servers) s.insert(name, std::move(server));
  toml::table b;
  b.insert("servers", std::move(s));
  return b;
}

// The literal a checked exact pattern stands for ("\." is a dot).
std::string WithoutBackslashes(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    if (c != '\\') out += c;
  }
  return out;
}

toml::table Document(toml::table frontends, toml::table backends) {
  toml::table doc;
  doc.insert("frontends", std::move(frontends));
  doc.insert("backends", std::move(backends));
  return doc;
}

}  // namespace

std::string RouterRoutesFile(std::int64_t grpc_port, std::int64_t gantry_api_port) {
  toml::table frontends;
  frontends.insert("router-grpc", Frontend(EntryPoints({"internal"}), "router-grpc", std::nullopt,
                                           {{"match", "PathPrefix: /com.zorvik.router."}}));
  frontends.insert("router-rest-internal", Frontend(EntryPoints({"internal"}), "router-rest", std::nullopt,
                                                    {{"match", "PathPrefix: /router/"}}));
  frontends.insert(
      "router-rest-internal-gantry",
      Frontend(EntryPoints({"internal"}), "router-rest", std::nullopt,
               {{"match", "Path: /router/api/v1/gantry/{endpoint:health|api},/router/api/v1/gantry/api/{endpoint:.*}"},
                {"replace", "ReplacePathRegex: ^/router/api/v1/gantry/(health|api(/.*)?)$ /$1"}}));
  frontends.insert("router-rest-external", Frontend(EntryPoints({"external"}), "router-rest", 9999,
                                                    {{"match", "Path: /router/api/v1/system/{path:(ping|health)}"}}));
  toml::table backends;
  backends.insert("router-grpc",
                  Backend({{"server1", toml::table{{"url", "h2c://localhost:" + std::to_string(grpc_port)}}}}));
  backends.insert("router-rest",
                  Backend({{"server1", toml::table{{"url", "http://localhost:" + std::to_string(gantry_api_port)}}}}));
  backends.insert("blackhole", toml::table{});
  return Render(Document(std::move(frontends), std::move(backends)));
}

std::string UnhealthyNodeRouteFile() {
  toml::table frontends;
  frontends.insert("unhealthy-node",
                   Frontend(EntryPoints({"external"}), "blackhole", 9000, {{"match", "PathPrefix: /"}}));
  return Render(Document(std::move(frontends), toml::table{}));
}

zv::Result<std::string> LocalRouteFile(const model::LocalService& service) {
  const std::string& u = service.UniqueName();
  toml::table frontends;
  toml::table backends;
  for (int i = 0; i < service.GetEndpoints().size(); ++i) {
    const auto& endpoint = service.GetEndpoints()[i];
    const std::string backend = u + "-" + std::to_string(i);
    for (int r = 0; r < endpoint.paths().size(); ++r) {
      const auto& path = endpoint.paths()[r];
      const std::string& match = path.match();
      const std::string& repl = path.replace();
      if (auto st = CheckRoutePath(match, repl); !st) return zv::Fail(st.error());
      const bool exact = IsExactMatch(match);
      std::vector<std::pair<std::string, std::string>> routes;
      if (repl.empty()) {
        // The literal meaning of the pattern: PathStrip without the slash it adds.
        routes.emplace_back("match", exact ? "Path: " + WithoutBackslashes(match) : "PathPrefix: " + PathStrip(match));
      } else {
        routes.emplace_back("match", (exact ? "PathStrip: " : "PathPrefixStrip: ") + PathStrip(match));
        if (std::string prefix = AddPrefix(match, repl); !prefix.empty()) {
          routes.emplace_back("replace", "AddPrefix: " + prefix);
        }
      }
      frontends.insert(backend + "-rule" + std::to_string(r),
                       Frontend(EntryPoints({"internal", "external"}), backend, std::nullopt, std::move(routes)));
    }
    auto scheme = SchemeString(endpoint.protocol());
    if (!scheme) return zv::Fail(scheme.error());
    backends.insert(backend, Backend({{"server1", toml::table{{"url", *scheme + "://" + service.HostName() + ":" +
                                                                          std::to_string(endpoint.port())}}}}));
  }
  return Render(Document(std::move(frontends), std::move(backends)));
}

std::string ExternalRoutesFile(const zv::Context& ctx, const model::ExternalServices& services) {
  toml::table frontends;
  toml::table backends;
  // Every name written, with what it stands for: a second, different use of
  // a name is left out instead of replacing the first.
  std::map<std::string, std::string> owners;
  auto claim = [&](std::map<std::string, std::string>& pending, const std::string& name, const std::string& owner) {
    auto it = owners.find(name);
    if (it != owners.end() && it->second != owner) return false;
    auto [pit, inserted] = pending.emplace(name, owner);
    return inserted || pit->second == owner;
  };
  auto url = [](const model::externalServiceNode& n) {
    return std::string(n.Secure ? "https://" : "http://") + UrlHost(n.Ip) + ":" + std::to_string(n.Port);
  };
  auto usable = [&](const model::externalServiceNode& n) {
    if (!IsSafeNodeId(n.NodeId) || UrlHost(n.Ip).empty()) {
      log::logf(ctx, log::Level::kWarn, "External node %q (address %q) cannot be routed to, leaving it out", n.NodeId,
                n.Ip);
      return false;
    }
    return true;
  };

  for (const auto& service : services) {
    const std::string& s = service->UniqueName;
    std::int64_t k = -1;
    for (const auto& [p, all_nodes] : service->PathToNodesMap) {
      ++k;
      if (auto st = CheckRoutePath(p, ""); !st) {
        log::logf(ctx, log::Level::kWarn, "External service '%s' path left out of the routes: %v", s, st.error());
        continue;
      }
      model::ExternalServiceNodes nodes;
      for (const auto& n : all_nodes) {
        if (usable(*n)) nodes.push_back(n);
      }
      if (nodes.empty()) continue;
      const std::string sk = s + "-" + std::to_string(k);
      const std::string tmpl = RegexToPath(p);
      const auto len = static_cast<std::int64_t>(p.size());
      const bool balanced = !nodes.HasLocalNode();

      std::map<std::string, std::string> pending;
      bool clash = false;
      auto want = [&](const std::string& name, const std::string& owner) {
        if (!claim(pending, name, owner)) clash = true;
      };
      const std::string path_owner = "path\n" + s + "\n" + p + "\n" + std::to_string(k);
      for (const auto& n : service->Nodes()) {
        if (!usable(*n)) continue;
        want("f:" + sk + "-" + n->UniqueName, path_owner);
        want("b:" + n->UniqueName, "node\n" + s + "\n" + n->NodeId + "\n" + url(*n));
      }
      want("f:" + sk + "-blackhole", path_owner);
      if (balanced) {
        want("f:" + sk, path_owner);
        want("b:" + sk, path_owner);
      }
      if (clash) {
        log::logf(ctx, log::Level::kError,
                  "External service '%s' path %q left out of the routes: its route names clash with routes already "
                  "written",
                  s, p);
        continue;
      }
      owners.insert(pending.begin(), pending.end());

      const toml::array both = EntryPoints({"internal", "external"});
      for (const auto& n : service->Nodes()) {
        if (!IsSafeNodeId(n->NodeId) || UrlHost(n->Ip).empty()) continue;
        toml::table f = Frontend(both, n->UniqueName, 2000 + len,
                                 {{"match", "Path: " + tmpl},
                                  {"route_to", "Headers: " + std::string(kRouteToHeader) + "," + n->NodeId}});
        f.insert("headers", toml::table{{"customrequestheaders", toml::table{{kRouteToHeader, ""}}}});
        frontends.insert_or_assign(sk + "-" + n->UniqueName, std::move(f));
        if (!backends.contains(n->UniqueName)) {
          backends.insert(n->UniqueName, Backend({{"server", toml::table{{"url", url(*n)}, {"weight", 1}}}}));
        }
      }
      frontends.insert_or_assign(
          sk + "-blackhole",
          Frontend(both, "blackhole", 1000 + len,
                   {{"match", "Path: " + tmpl}, {"route_to", "HeadersRegexp: " + std::string(kRouteToHeader) + ",.*"}}));
      if (balanced) {
        const auto priority =
            service->LocalDown ? std::optional<std::int64_t>(kStandInForLocalPriority + len) : std::nullopt;
        frontends.insert_or_assign(sk, Frontend(both, sk, priority, {{"match", "Path: " + tmpl}}));
        std::vector<std::pair<std::string, toml::table>> servers;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
          servers.emplace_back("server" + std::to_string(i), toml::table{{"url", url(*nodes[i])}, {"weight", 1}});
        }
        backends.insert_or_assign(sk, Backend(std::move(servers)));
      }
    }
  }
  return Render(Document(std::move(frontends), std::move(backends)));
}

}  // namespace zv::router::service::routes
