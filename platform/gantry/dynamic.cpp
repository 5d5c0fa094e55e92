#include "platform/gantry/dynamic.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "platform/strings/strings.h"

namespace zv::platform::gantry {
namespace {

zv::Error Bad(std::string_view key, std::string_view want) {
  return zv::Error("toml: key " + std::string(key) + " must be " + std::string(want),
                   zv::ErrorKind::kInvalidArgument);
}

zv::Result<const toml::table*> SubTable(const toml::table& t, std::string_view k, const std::string& path) {
  const toml::node* n = t.get(k);
  if (!n) return nullptr;
  if (!n->is_table()) return zv::Fail(Bad(path + std::string(k), "a table"));
  return n->as_table();
}

zv::Status StrMap(const toml::table& t, const std::string& path, std::map<std::string, std::string>& out) {
  for (auto&& [k, v] : t) {
    if (!v.is_string()) return zv::Fail(Bad(path + std::string(k.str()), "a string"));
    out[std::string(k.str())] = v.as_string()->get();
  }
  return zv::Ok();
}

zv::Status DecodeFrontend(const toml::table& t, const std::string& path, Frontend& f) {
  if (const toml::node* n = t.get("entryPoints")) {
    if (!n->is_array()) return zv::Fail(Bad(path + "entryPoints", "an array of strings"));
    for (const toml::node& e : *n->as_array()) {
      if (!e.is_string()) return zv::Fail(Bad(path + "entryPoints", "an array of strings"));
      f.entryPoints.push_back(e.as_string()->get());
    }
  }
  if (const toml::node* n = t.get("backend")) {
    if (!n->is_string()) return zv::Fail(Bad(path + "backend", "a string"));
    f.backend = n->as_string()->get();
  }
  if (const toml::node* n = t.get("passHostHeader")) {
    if (!n->is_boolean()) return zv::Fail(Bad(path + "passHostHeader", "a boolean"));
    f.passHostHeader = n->as_boolean()->get();
  }
  if (const toml::node* n = t.get("priority")) {
    if (!n->is_integer()) return zv::Fail(Bad(path + "priority", "an integer"));
    f.priority = static_cast<int>(n->as_integer()->get());
  }
  auto routes = SubTable(t, "routes", path);
  if (!routes) return zv::Fail(routes.error());
  if (*routes) {
    for (auto&& [name, node] : **routes) {
      std::string rpath = path + "routes." + std::string(name.str()) + ".";
      if (!node.is_table()) return zv::Fail(Bad(rpath, "a table"));
      const toml::node* rule = node.as_table()->get("rule");
      if (!rule || !rule->is_string()) return zv::Fail(Bad(rpath + "rule", "a string"));
      f.routes[std::string(name.str())] = Route{rule->as_string()->get()};
    }
  }
  auto headers = SubTable(t, "headers", path);
  if (!headers) return zv::Fail(headers.error());
  if (*headers) {
    std::string hpath = path + "headers.";
    for (auto [key, target] : {std::pair{"customrequestheaders", &f.customRequestHeaders},
                               std::pair{"customresponseheaders", &f.customResponseHeaders}}) {
      // Key names are matched without regard to case, as the route files vary.
      for (auto&& [k, v] : **headers) {
        if (strings::ToLowerAscii(k.str()) != key) continue;
        if (!v.is_table()) return zv::Fail(Bad(hpath + std::string(k.str()), "a table"));
        if (auto st = StrMap(*v.as_table(), hpath + std::string(k.str()) + ".", *target); !st) return st;
      }
    }
  }
  return zv::Ok();
}

zv::Status DecodeBackend(const toml::table& t, const std::string& path, Backend& b) {
  auto servers = SubTable(t, "servers", path);
  if (!servers) return zv::Fail(servers.error());
  if (*servers) {
    for (auto&& [name, node] : **servers) {
      std::string spath = path + "servers." + std::string(name.str()) + ".";
      if (!node.is_table()) return zv::Fail(Bad(spath, "a table"));
      BackendServer s;
      const toml::table& st = *node.as_table();
      if (const toml::node* u = st.get("url")) {
        if (!u->is_string()) return zv::Fail(Bad(spath + "url", "a string"));
        s.url = u->as_string()->get();
      }
      if (const toml::node* w = st.get("weight")) {
        if (!w->is_integer()) return zv::Fail(Bad(spath + "weight", "an integer"));
        s.weight = static_cast<int>(w->as_integer()->get());
      }
      b.servers[std::string(name.str())] = std::move(s);
    }
  }
  auto lb = SubTable(t, "loadBalancer", path);
  if (!lb) return zv::Fail(lb.error());
  if (*lb) {
    if (const toml::node* m = (*lb)->get("method")) {
      if (!m->is_string()) return zv::Fail(Bad(path + "loadBalancer.method", "a string"));
      b.loadBalancer.method = m->as_string()->get();
    }
  }
  return zv::Ok();
}

}  // namespace

zv::Result<Configuration> ParseRouteFile(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "toml: line " << e.source().begin.line << ": " << e.description();
    return zv::Fail(zv::Error(msg.str(), zv::ErrorKind::kInvalidArgument));
  }
  Configuration cfg;
  auto fronts = SubTable(root, "frontends", "");
  if (!fronts) return zv::Fail(fronts.error());
  if (*fronts) {
    for (auto&& [name, node] : **fronts) {
      std::string path = "frontends." + std::string(name.str()) + ".";
      if (!node.is_table()) return zv::Fail(Bad(path, "a table"));
      Frontend f;
      if (auto st = DecodeFrontend(*node.as_table(), path, f); !st) return zv::Fail(st.error());
      cfg.frontends[std::string(name.str())] = std::move(f);
    }
  }
  auto backs = SubTable(root, "backends", "");
  if (!backs) return zv::Fail(backs.error());
  if (*backs) {
    for (auto&& [name, node] : **backs) {
      std::string path = "backends." + std::string(name.str()) + ".";
      if (!node.is_table()) return zv::Fail(Bad(path, "a table"));
      Backend b;
      if (auto st = DecodeBackend(*node.as_table(), path, b); !st) return zv::Fail(st.error());
      cfg.backends[std::string(name.str())] = std::move(b);
    }
  }
  return cfg;
}

namespace {
constexpr uintmax_t kMaxRouteFile = 16 << 20;
}  // namespace

zv::Result<Configuration> LoadRoutesDirectory(const std::string& directory,
                                              const std::function<void(std::string_view)>& warn) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  if (ec) return zv::Fail(zv::SystemError("open", directory, ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return zv::Fail(zv::SystemError("readdir", directory, ec.value()));
    if (it->is_regular_file(ec) && it->path().extension() == ".toml") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  Configuration merged;
  for (const fs::path& p : files) {
    // One broken file is skipped: the others still apply.
    const auto size = fs::file_size(p, ec);
    if (ec || size > kMaxRouteFile) {
      if (warn) warn("Skipping route file " + p.string() + ": " + (ec ? ec.message() : std::string("too large")));
      continue;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      if (warn) warn("Skipping route file " + p.string() + ": " + zv::ErrnoText(errno));
      continue;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    auto cfg = ParseRouteFile(buf.str());
    if (!cfg) {
      if (warn) warn("Skipping route file " + p.string() + ": " + cfg.error().Text());
      continue;
    }
    for (auto& [name, f] : cfg->frontends) {
      if (!merged.frontends.emplace(name, std::move(f)).second && warn) {
        warn("Frontend " + name + " already configured, skipping (" + p.string() + ")");
      }
    }
    for (auto& [name, b] : cfg->backends) {
      if (!merged.backends.emplace(name, std::move(b)).second && warn) {
        warn("Backend " + name + " already configured, skipping (" + p.string() + ")");
      }
    }
  }
  return merged;
}

nlohmann::ordered_json ConfigurationToJson(const Configuration& config) {
  using json = nlohmann::ordered_json;
  json backends = json::object();
  for (const auto& [name, b] : config.backends) {
    json servers = json::object();
    for (const auto& [sname, s] : b.servers) servers[sname] = {{"url", s.url}, {"weight", s.weight}};
    backends[name] = {{"servers", std::move(servers)}, {"loadBalancer", {{"method", b.loadBalancer.method}}}};
  }
  json frontends = json::object();
  for (const auto& [name, f] : config.frontends) {
    json routes = json::object();
    for (const auto& [rname, r] : f.routes) routes[rname] = {{"rule", r.rule}};
    json fe = {{"entryPoints", f.entryPoints},
               {"backend", f.backend},
               {"routes", std::move(routes)},
               {"passHostHeader", f.passHostHeader},
               {"priority", f.priority},
               {"basicAuth", nullptr}};
    if (!f.customRequestHeaders.empty() || !f.customResponseHeaders.empty()) {
      json h = json::object();
      if (!f.customRequestHeaders.empty()) h["customRequestHeaders"] = f.customRequestHeaders;
      if (!f.customResponseHeaders.empty()) h["customResponseHeaders"] = f.customResponseHeaders;
      fe["headers"] = std::move(h);
    }
    frontends[name] = std::move(fe);
  }
  return json{{"backends", std::move(backends)}, {"frontends", std::move(frontends)}};
}

}  // namespace zv::platform::gantry
