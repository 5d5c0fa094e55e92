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

// Whether every table that has a column of this name stores integers in it
// (times as epoch milliseconds, counts, sizes, row ids). The engines differ
// on anything else compared with them (PostgreSQL fails, SQLite compares a
// text as a text, MariaDB reads it as 0), so the search admits only
// integers there.
bool integerField(std::string_view field) {
  static constexpr std::string_view kIntegers[] = {
      "id",           "created",  "modified",       "edited", "min_write_level", "ordinal", "version_size",
      "length",       "follower_count", "download_count", "high", "medium",       "low",     "info",
      "unknown",      "skipped"};
  if (field.size() > 3 && field.substr(field.size() - 3) == "_id") return true;
  return std::find(std::begin(kIntegers), std::end(kIntegers), field) != std::end(kIntegers);
}

// A decimal integer, as every engine reads a text compared with an integer.
bool integerText(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  return !text.empty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isValue(const Operand& v, bool integer) {
  switch (v.kind()) {
    case Operand::Kind::kNull:
    case Operand::Kind::kInt:
      return true;
    // PostgreSQL reads neither as an integer.
    case Operand::Kind::kDouble:
    case Operand::Kind::kBool:
      return !integer;
    // No stored text holds a NUL, and some stores refuse one outright.
    case Operand::Kind::kText:
      if (integer) return integerText(v.text());
      return v.text().find('\0') == std::string::npos;
    default:
      return false;
  }
}

bool isValueOrList(const Operand& v, bool integer) {
  if (v.kind() != Operand::Kind::kList) return isValue(v, integer);
  return std::all_of(v.list()->begin(), v.list()->end(), [&](const Operand& e) { return isValue(e, integer); });
}

bool usable(const Operand& v, bool integer) {
  switch (v.kind()) {
    case Operand::Kind::kAlternatives:
      return std::all_of(v.list()->begin(), v.list()->end(), [&](const Operand& e) { return usable(e, integer); });
    case Operand::Kind::kMap:
      for (const auto& [name, sub] : *v.map()) {
        const auto op = platform::strings::Trim(name, ". $\t\n");
        // PostgreSQL matches no pattern against an integer.
        if (op == "match" && integer) return false;
        const bool comparison = op == "gt" || op == "lt" || op == "gte" || op == "lte" || op == "match";
        if (comparison ? (!isValue(sub, integer) || sub.is_null()) : !isValueOrList(sub, integer)) return false;
      }
      return true;
    default:
      return isValueOrList(v, integer);
  }
}

}  // namespace

template <class Query>
Status checkConditionValues(const Query& query) {
  if (!query.Query) return Ok();
  for (const auto& [op, components] : *query.Query) {
    for (const auto& [component, fields] : components) {
      for (const auto& [field, value] : fields) {
        const bool integer = integerField(field);
        if (!usable(value, integer)) {
          return Fail(db::daos::NewInvalidClauseError(
              "unusable value for field " + field +
              (integer ? ", which holds integers (times in milliseconds since the epoch) and takes no pattern" : "")));
        }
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
