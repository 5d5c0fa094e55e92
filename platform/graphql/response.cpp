#include "platform/graphql/response.h"

#include "platform/encoding/utf8.h"

namespace zv::platform::graphql {

nlohmann::ordered_json GraphError::ToJson() const {
  nlohmann::ordered_json j;
  j["message"] = message;
  if (!locations.empty()) {
    auto locs = nlohmann::ordered_json::array();
    for (const auto& l : locations) locs.push_back({{"line", l.line}, {"column", l.column}});
    j["locations"] = std::move(locs);
  }
  if (!path.empty()) {
    auto p = nlohmann::ordered_json::array();
    for (const auto& e : path) {
      if (const auto* s = std::get_if<std::string>(&e)) p.push_back(*s);
      else p.push_back(std::get<std::int64_t>(e));
    }
    j["path"] = std::move(p);
  }
  return j;
}

nlohmann::ordered_json Response::Data() const {
  if (!data_json) return nullptr;
  return nlohmann::ordered_json::parse(*data_json);
}

std::string Response::ToText() const {
  std::string out = "{";
  if (!errors.empty()) {
    out += "\"errors\":[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) out += ',';
      out += errors[i].ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    out += ']';
  }
  if (data_json) {
    if (!errors.empty()) out += ',';
    out += "\"data\":";
    out += *data_json;
  }
  out += '}';
  return out;
}

nlohmann::ordered_json Response::ToJson() const { return nlohmann::ordered_json::parse(ToText()); }

}  // namespace zv::platform::graphql
