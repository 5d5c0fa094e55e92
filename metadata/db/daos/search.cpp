#include "metadata/db/daos/search.h"

#include <memory>

#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/query.h"

namespace zv::metadata::db::daos {
namespace {

namespace b = platform::sql::builder;

b::SelectBuilder SubSelect(const DatabaseBearer& bearer, const std::string& owner, const std::string& table) {
  return DefaultStatementBuilder(bearer, {"*"}, table).Where(owner);
}

}  // namespace

b::SelectBuilder MatchCollection(const DatabaseBearer& bearer, b::SelectBuilder select, const ListFilter& filter,
                                 const std::string& owner, const std::string& table, const std::string& column) {
  if (filter.Empty) {
    auto sub = b::Sub(SubSelect(bearer, owner, table));
    if (*filter.Empty) return select.Where(std::make_shared<NotExists>(sub));
    return select.Where(std::make_shared<Exists>(sub));
  }
  if (!filter.Patterns) return select;
  for (const auto& pattern : *filter.Patterns) {
    auto like = std::make_shared<ILikeEscaped>(column, ConvertInputTextFilterToSql(pattern, bearer.DbType()));
    auto sub = SubSelect(bearer, owner, table).Where(like);
    select = select.Where(std::make_shared<Exists>(b::Sub(sub)));
  }
  return select;
}

b::SelectBuilder MatchNameValuePatterns(const DatabaseBearer& bearer, b::SelectBuilder select,
                                        const std::map<std::string, std::string>& properties,
                                        const std::string& owner, const std::string& table) {
  auto dialect = bearer.DbType();
  for (const auto& [name, value] : properties) {
    auto sub = SubSelect(bearer, owner, table)
                   .Where(std::make_shared<ILikeEscaped>("name", ConvertInputTextFilterToSql(name, dialect)))
                   .Where(std::make_shared<ILikeEscaped>("value", ConvertInputTextFilterToSql(value, dialect)));
    select = select.Where(std::make_shared<Exists>(b::Sub(sub)));
  }
  return select;
}

std::function<b::StatementBuilder()> StatementBuilders(std::shared_ptr<DatabaseBearer> bearer) {
  return [bearer = std::move(bearer)] { return bearer->GetStmtBuilder(); };
}

}  // namespace zv::metadata::db::daos
