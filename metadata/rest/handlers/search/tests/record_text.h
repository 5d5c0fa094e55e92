// A query record as one line of text, for tables of expected records:
//   and <component>.<field>=<value>; ... | or ... | proj <components>
//   | asc <names> | desc <names> | limit N offset N
#pragma once

#include <string>

#include "metadata/common/queries/queries.h"

namespace zv::metadata::rest::handlers::search::testing {

using namespace metadata::common::queries;

inline std::string OperandText(const Operand& v) {
  switch (v.kind()) {
    case Operand::Kind::kNull:
      return "null";
    case Operand::Kind::kBool:
      return v.boolean() ? "true" : "false";
    case Operand::Kind::kInt:
      return std::to_string(v.integer());
    case Operand::Kind::kDouble:
      return std::to_string(v.number());
    case Operand::Kind::kText:
      return "\"" + v.text() + "\"";
    case Operand::Kind::kList:
    case Operand::Kind::kAlternatives: {
      const bool alt = v.kind() == Operand::Kind::kAlternatives;
      std::string out = alt ? "alt(" : "[";
      for (std::size_t i = 0; i < v.list()->size(); ++i) {
        out += (i ? (alt ? "|" : ",") : "") + OperandText((*v.list())[i]);
      }
      return out + (alt ? ")" : "]");
    }
    case Operand::Kind::kMap: {
      std::string out = "{";
      for (const auto& [k, sub] : *v.map()) out += (out.size() > 1 ? "," : "") + k + ":" + OperandText(sub);
      return out + "}";
    }
    case Operand::Kind::kSort:
      return "sort";
  }
  return "?";
}

inline std::string ComponentName(PackageComponent c) {
  static const char* names[] = {"",       "qualifiers", "user_properties", "licenses", "tags",          "stats",
                                "vulns",  "sources",    "description",     "versions", "version.repos", "version.files",
                                "package"};
  return names[static_cast<int>(c)];
}
inline std::string ComponentName(VersionComponent c) {
  static const char* names[] = {"",      "qualifiers", "user_properties", "tags",  "stats",   "licenses",
                                "files", "repos",      "contributors",    "vulns", "version", "package"};
  return names[static_cast<int>(c)];
}

inline std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

template <class Part, class Component>
std::string RecordText(const SearchQuery<Part, Component>& q) {
  std::string out;
  if (q.Query) {
    for (const char* op : {"$and", "$or"}) {
      auto group = q.Query->find(op);
      if (group == q.Query->end() || group->second.empty()) continue;
      std::string conditions;
      for (const auto& [component, fields] : group->second) {
        for (const auto& [field, value] : fields) {
          conditions +=
              (conditions.empty() ? "" : "; ") + ComponentName(component) + "." + field + "=" + OperandText(value);
        }
      }
      out += std::string(op + 1) + " " + conditions + " | ";
    }
  }
  std::vector<std::string> proj;
  for (auto c : q.Projection.value_or(std::vector<Component>{})) proj.push_back(ComponentName(c));
  out += "proj " + Joined(proj);
  if (!q.Sort.Ascending.empty()) out += " | asc " + Joined(q.Sort.Ascending);
  if (!q.Sort.Descending.empty()) out += " | desc " + Joined(q.Sort.Descending);
  out += " | limit " + std::to_string(q.Limit) + " offset " + std::to_string(q.Offset);
  return out;
}

}  // namespace zv::metadata::rest::handlers::search::testing
