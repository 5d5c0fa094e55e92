// From the parts of a search to the query record: the find object's
// conditions handed to the entity's condition parser, the projection, the
// sort, the limit and the offset.
//
// Stateless functions; the record belongs to the request that builds it.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/common/queries/operand.h"
#include "metadata/common/queries/queries.h"
#include "metadata/rest/handlers/search/search_parser.h"
#include "platform/core/result.h"

namespace zv::metadata::rest::handlers::search {

using FindJson = nlohmann::ordered_json;
using metadata::common::queries::Operand;
using metadata::common::queries::PackageQuery;
using metadata::common::queries::QuerySort;
using metadata::common::queries::VersionQuery;

// How deep the find and sort objects may nest.
inline constexpr std::size_t kMaxJsonDepth = 32;

inline constexpr const char* kFailedParsingQuery = "failed parsing search query";

// One condition into the record: operator ("$and" or "$or"), dotted key,
// value.
template <class Query>
using ConditionParser = std::function<Status(const std::string&, const std::string&, const Operand&, Query&)>;

// The find argument as a JSON object; an error naming what is wrong
// otherwise (also for nesting deeper than kMaxJsonDepth).
Result<FindJson> readObject(std::string_view text);

// Every member of `find` to `parse` (its value as OperandFromJson of the
// condition parsers reads it): "$or" and "$and" must hold lists of
// objects whose members go under that operator; any other member goes
// under "$and". Fails with "failed parsing search query" (or the parser's
// refusal wrapped in it); what was added before stays in the record.
template <class Query>
Status loopAndParseQuery(const FindJson& find, Query& query, const ConditionParser<Query>& parse);

// Whether the store can use every condition value of `query`: a value, a
// list of values, or a map of operators whose comparisons ("gt", "lt",
// "gte", "lte", "match") take one value that is not null and whose others
// take a value or a list of values; no text may hold a NUL byte, and a field
// that holds integers (times, counts, sizes, ids) takes only integers or
// texts of decimal integers, and no pattern. An InvalidClauseError
// naming the first field that breaks this, as the store reports a field it
// does not know.
template <class Query>
Status checkConditionValues(const Query& query);

// The sort argument: none for an empty one; nothing (unreadable) for one
// that is no object of "$asc" and "$desc" lists of names.
std::optional<QuerySort> parseSort(std::string_view sort, bool& unreadable);

// The record of `parts` without conditions: projection, sort, limit,
// offset and Distinct. `unreadable_sort` tells that the sort was ignored.
PackageQuery packageQueryOf(const QueryParts& parts, bool& unreadable_sort);
VersionQuery versionQueryOf(const QueryParts& parts, bool& unreadable_sort);

extern template Status checkConditionValues<PackageQuery>(const PackageQuery&);
extern template Status checkConditionValues<VersionQuery>(const VersionQuery&);
extern template Status loopAndParseQuery<PackageQuery>(const FindJson&, PackageQuery&,
                                                       const ConditionParser<PackageQuery>&);
extern template Status loopAndParseQuery<VersionQuery>(const FindJson&, VersionQuery&,
                                                       const ConditionParser<VersionQuery>&);

}  // namespace zv::metadata::rest::handlers::search
