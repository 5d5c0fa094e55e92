// The select of a storage search: the clauses the components gave, merged
// under their logical operators, as the DbQuery the DAOs run.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/query.h"

namespace zv::metadata::db::storage::common {

// `clause`'s joins (repeats dropped, first kept), its where tree (operators
// without conditions left out) and its sort split by direction.
inline daos::DbQuery ToDbQuery(const daos::ConcatenatedClause& clause) {
  daos::DbQuery q;
  std::set<std::string> seen;
  for (const auto& j : clause.Join) {
    if (seen.insert(j).second) q.Joins.push_back(j);
  }
  daos::WhereClauses where;
  for (const auto& [op, part] : clause.Where) {
    if (!part.empty()) where[op] = part;
  }
  q.Where = std::move(where);
  q.Sort = daos::ToQuertSort(clause.Sort);
  return q;
}

}  // namespace zv::metadata::db::storage::common
