#include "commons/newrelic/middleware/endpoints.h"

#include <algorithm>
#include <set>

namespace zv::commons::newrelic::middleware {

std::string CleanRoutePathFromParameters(std::string pattern) {
  auto cut = [&pattern](std::string_view mark, bool past_first) {
    const auto at = pattern.find(mark);
    if (at != std::string::npos && (!past_first || at > 0)) pattern.resize(at);
  };
  cut("/*", true);
  cut("*", false);
  cut("/:", true);
  cut(":", false);
  return pattern;
}

std::vector<std::string> MetricEndpoints(const std::vector<std::string>& patterns) {
  std::set<std::string> heads;
  for (const auto& p : patterns) heads.insert(CleanRoutePathFromParameters(p));
  std::vector<std::string> list(heads.begin(), heads.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return list;
}

std::string MetricName(const std::vector<std::string>& endpoints, std::string_view method, std::string_view path) {
  if (!path.empty()) {
    for (const auto& e : endpoints) {
      if (path.starts_with(e)) return std::string(method) + " " + e;
    }
  }
  return std::string(method) + " UNMAPPED_ENDPOINT";
}

}  // namespace zv::commons::newrelic::middleware
