#pragma once

// Dynamic configuration: frontends and backends read from the route files.
// Every "*.toml" file below the routes folder is decoded and the files are
// merged into one Configuration (a frontend may name a backend of another
// file).

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"

namespace zv::platform::gantry {

struct BackendServer {
  std::string url;  // "http://host:port", "https://..." or "h2c://..."
  int weight = 1;
};

struct LoadBalancer {
  std::string method = "wrr";
};

struct Backend {
  std::map<std::string, BackendServer> servers;
  LoadBalancer loadBalancer;
};

struct Route {
  std::string rule;  // "Keyword: argument"
};

struct Frontend {
  std::vector<std::string> entryPoints;
  std::string backend;
  std::map<std::string, Route> routes;
  bool passHostHeader = true;
  int priority = 0;  // 0: ranked by the summed length of the rule texts
  // Header set on the forwarded request; an empty value removes it.
  std::map<std::string, std::string> customRequestHeaders;
  std::map<std::string, std::string> customResponseHeaders;
};

struct Configuration {
  std::map<std::string, Backend> backends;
  std::map<std::string, Frontend> frontends;
};

// Decodes one route file. A syntax error or a value of the wrong type is an
// error naming the line or the key.
zv::Result<Configuration> ParseRouteFile(std::string_view toml_text);

// Reads every file ending in ".toml" below `directory` (sub-folders too), in
// path order, and merges them. A name defined twice keeps its first
// definition and is reported through `warn`. A file that cannot be read or
// parsed (or is over 16 MiB) is skipped and reported through `warn`: the
// other files still apply. A folder that cannot be read fails the load, so
// the caller keeps its previous configuration.
zv::Result<Configuration> LoadRoutesDirectory(const std::string& directory,
                                              const std::function<void(std::string_view)>& warn);

// The JSON the engine's API answers for a provider: {"backends": ..., "frontends": ...}.
nlohmann::ordered_json ConfigurationToJson(const Configuration& config);

}  // namespace zv::platform::gantry
