// The where part that a search's criteria give, as SQL text: each component
// under a table named "c<component number>", every field accepted. For the
// query parser's tests and fuzz target, which need no database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/query.h"
#include "platform/core/result.h"

namespace zv::metadata::services::packages::queryparser::testing {

template <class Part>
Result<std::string> WhereText(const std::optional<Part>& part, db::daos::Dialect dialect) {
  if (!part) return std::string();
  db::daos::ConcatenatedClause clause;
  for (const auto& [op, components] : *part) {
    for (const auto& [component, fields] : components) {
      std::vector<std::string> accepted;
      for (const auto& [name, operand] : fields) accepted.push_back(name);
      auto [added, used] = db::daos::BuildAppendClause("c" + std::to_string(static_cast<int>(component)), "", "", "",
                                                       &fields, accepted);
      db::daos::ConcatAppendClause(clause, added, op);
    }
  }
  auto groups = db::daos::WhereConditions(dialect, clause.Where);
  if (!groups) return Fail(groups.error());
  std::string text;
  for (const auto& g : *groups) {
    auto st = g->ToSqlRaw();
    if (!st) return Fail(st.error());
    text += (text.empty() ? "" : " AND ") + st->text;
  }
  return text;
}

}  // namespace zv::metadata::services::packages::queryparser::testing
