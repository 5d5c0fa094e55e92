#include "metadata/rest/handlers/search/search_query.h"

#include <algorithm>

#include "metadata/db/daos/clauses.h"
#include "metadata/services/packages/queryparser/query_parser.h"
#include "platform/encoding/json_depth.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"

namespace zv::metadata::rest::handlers::search {
namespace {

using metadata::common::queries::IncludeToPackageComponents;
using metadata::common::queries::ToVersionComponents;
namespace queryparser = services::packages::queryparser;

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalidArgument); }

// One member to the condition parser; its refusal (or that of its value)
// wrapped in "failed parsing search query".
template <class Query>
Status parseOne(const std::string& op, const std::string& key, const FindJson& value, Query& query,
                const ConditionParser<Query>& parse) {
  auto operand = queryparser::OperandFromJson(value);
  auto st = operand ? parse(op, key, *operand, query) : Status(Fail(operand.error()));
  if (!st) return Fail(Invalid(std::string(kFailedParsingQuery) + ": " + st.error().Text()).WithCause(st.error()));
  return Ok();
}

// The members of one "$or" or "$and" list under `op`.
template <class Query>
Status parseQualifiedQuery(const std::string& op, const FindJson& list, Query& query,
                           const ConditionParser<Query>& parse) {
  if (!list.is_array()) return Fail(Invalid(kFailedParsingQuery));
  for (const auto& element : list) {
    if (!element.is_object()) return Fail(Invalid(kFailedParsingQuery));
    for (const auto& [key, value] : element.items()) {
      if (auto st = parseOne(op, key, value, query, parse); !st) return st;
    }
  }
  return Ok();
}

template <class Query>
Query withoutConditions(const QueryParts& parts, bool& unreadable_sort) {
  Query q;
  if (auto sort = parseSort(parts.sort, unreadable_sort)) q.Sort = std::move(*sort);
  q.Limit = parseInt(parts.limit);
  q.Offset = parseInt(parts.offset);
  q.Distinct = true;
  return q;
}

// Each component once, in the order first named (unknown names all stand
// for the entity itself).
template <class C>
std::vector<C> distinct(std::vector<C> components) {
  std::vector<C> out;
  for (C c : components) {
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

bool readNames(const FindJson& sort, const char* member, std::vector<std::string>& out) {
  auto it = sort.find(member);
  if (it == sort.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& name : *it) {
    if (!name.is_string()) return false;
    out.push_back(name.get<std::string>());
  }
  return true;
}

bool isValue(const Operand& v) {
  switch (v.kind()) {
    case Operand::Kind::kNull:
    case Operand::Kind::kBool:
    case Operand::Kind::kInt:
    case Operand::Kind::kDouble:
      return true;
    // No stored text holds a NUL, and some stores refuse one outright.
    case Operand::Kind::kText:
      return v.text().find('\0') == std::string::npos;
    default:
      return false;
  }
}

bool isValueOrList(const Operand& v) {
  if (v.kind() != Operand::Kind::kList) return isValue(v);
  return std::all_of(v.list()->begin(), v.list()->end(), isValue);
}

bool usable(const Operand& v) {
  switch (v.kind()) {
    case Operand::Kind::kAlternatives:
      return std::all_of(v.list()->begin(), v.list()->end(), usable);
    case Operand::Kind::kMap:
      for (const auto& [name, sub] : *v.map()) {
        const auto op = platform::strings::Trim(name, ". $\t\n");
        const bool comparison = op == "gt" || op == "lt" || op == "gte" || op == "lte" || op == "match";
        if (comparison ? (!isValue(sub) || sub.is_null()) : !isValueOrList(sub)) return false;
      }
      return true;
    default:
      return isValueOrList(v);
  }
}

}  // namespace

template <class Query>
Status checkConditionValues(const Query& query) {
  if (!query.Query) return Ok();
  for (const auto& [op, components] : *query.Query) {
    for (const auto& [component, fields] : components) {
      for (const auto& [field, value] : fields) {
        if (!usable(value)) return Fail(db::daos::NewInvalidClauseError("unusable value for field " + field));
      }
    }
  }
  return Ok();
}

template Status checkConditionValues<PackageQuery>(const PackageQuery&);
template Status checkConditionValues<VersionQuery>(const VersionQuery&);

Result<FindJson> readObject(std::string_view text) {
  if (!encoding::JsonNestingWithin(text, kMaxJsonDepth)) {
    return Fail(Invalid(format::Sprintf("JSON nested deeper than %d levels", kMaxJsonDepth)));
  }
  FindJson value = FindJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(Invalid("invalid JSON text"));
  if (!value.is_object()) return Fail(Invalid("JSON value is no object"));
  return value;
}

template <class Query>
Status loopAndParseQuery(const FindJson& find, Query& query, const ConditionParser<Query>& parse) {
  for (const auto& [key, value] : find.items()) {
    if (key == "$or" || key == "$and") {
      if (auto st = parseQualifiedQuery(key, value, query, parse); !st) return st;
      continue;
    }
    if (auto st = parseOne("$and", key, value, query, parse); !st) return st;
  }
  return Ok();
}

template Status loopAndParseQuery<PackageQuery>(const FindJson&, PackageQuery&, const ConditionParser<PackageQuery>&);
template Status loopAndParseQuery<VersionQuery>(const FindJson&, VersionQuery&, const ConditionParser<VersionQuery>&);

std::optional<QuerySort> parseSort(std::string_view sort, bool& unreadable) {
  unreadable = false;
  if (sort.empty()) return std::nullopt;
  auto object = readObject(sort);
  QuerySort out;
  if (!object || !readNames(*object, "$asc", out.Ascending) || !readNames(*object, "$desc", out.Descending)) {
    unreadable = true;
    return std::nullopt;
  }
  return out;
}

PackageQuery packageQueryOf(const QueryParts& parts, bool& unreadable_sort) {
  auto q = withoutConditions<PackageQuery>(parts, unreadable_sort);
  q.Projection = distinct(IncludeToPackageComponents(includeNames(parts.include)));
  return q;
}

VersionQuery versionQueryOf(const QueryParts& parts, bool& unreadable_sort) {
  auto q = withoutConditions<VersionQuery>(parts, unreadable_sort);
  q.Projection = distinct(ToVersionComponents(includeNames(parts.include)));
  return q;
}

}  // namespace zv::metadata::rest::handlers::search
