#include "metadata/db/daos/query.h"

#include <mutex>

#include "metadata/util/collections/collections.h"
#include "platform/sql/builder/dialect.h"

namespace zv::metadata::db::daos {
namespace {

namespace b = platform::sql::builder;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// table.column, each part letters, digits and "_": nothing else of a
// request reaches ORDER BY.
bool IsQualifiedColumn(std::string_view s) {
  auto dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != dot && !IsWordChar(s[i])) return false;
  }
  return true;
}

Result<std::string> SortText(const QuerySort& sort) {
  for (const auto* list : {&sort.Ascending, &sort.Descending}) {
    for (const auto& c : *list) {
      if (!IsQualifiedColumn(c)) return Fail(NewInvalidClauseError("invalid sort column " + c));
    }
  }
  std::string text;
  if (!sort.Ascending.empty()) {
    for (const auto& c : sort.Ascending) text += (text.empty() ? "" : ", ") + c;
    return text + " ASC";
  }
  for (const auto& c : sort.Descending) text += (text.empty() ? "" : ", ") + c + " DESC";
  return text;
}

// The text kept in `texts` under `probe`, else the one `build` makes, kept
// under make_key() while `texts` holds fewer than `most`. A failed build
// keeps nothing.
template <class Texts, class Probe, class MakeKey>
Result<std::shared_ptr<const std::string>> KeptText(std::shared_mutex& mu, Texts& texts, const Probe& probe,
                                                   std::size_t most, const MakeKey& make_key,
                                                   const std::function<Result<std::string>()>& build) {
  {
    std::shared_lock lock(mu);
    auto it = texts.find(probe);
    if (it != texts.end()) return it->second;
  }
  auto built = build();
  if (!built) return Fail(built.error());
  auto text = std::make_shared<const std::string>(std::move(*built));
  std::unique_lock lock(mu);
  if (texts.size() >= most) return text;
  return texts.try_emplace(make_key(), text).first->second;
}

}  // namespace

b::SelectBuilder DefaultStatementBuilder(const DatabaseBearer& bearer, const std::vector<std::string>& columns,
                                         const std::string& table) {
  return bearer.GetStmtBuilder().WithFormat(b::PlaceholderFormat::Question()).Select(columns).From(table);
}

Result<std::string> RenderedText(const DatabaseBearer& bearer, const b::SelectBuilder& select) {
  auto st = select.ToSql();
  if (!st) return Fail(st.error());
  return b::NormalizeQuestionMarkQueryForDatabaseType(bearer.DbType(), st->text);
}

Result<Rows> ExecuteQuery(const zv::Context& ctx, DatabaseBearer& bearer, const b::SelectBuilder& select) {
  auto st = select.ToSql();
  if (!st) return Fail(st.error());
  if (auto fits = CheckStatementArgs(bearer.DbType(), st->args.size()); !fits) return Fail(fits.error());
  auto text = b::NormalizeQuestionMarkQueryForDatabaseType(bearer.DbType(), st->text);
  if (!text) return Fail(text.error());
  return bearer.ExecuteQuery(ctx, *text, st->args);
}

Result<std::vector<b::SqlizerPtr>> WhereConditions(Dialect dialect, const WhereClauses& where) {
  std::vector<b::SqlizerPtr> groups;
  for (const auto& [op, columns] : where) {
    auto group = GroupCondition(dialect, op, columns);
    if (!group) return Fail(group.error());
    groups.push_back(std::move(*group));
  }
  return groups;
}

Result<Rows> BuildAndExecuteQuery(const zv::Context& ctx, DatabaseBearer& bearer, const DbQuery& query,
                                  int added_sort_columns) {
  auto select = DefaultStatementBuilder(bearer, query.Projection, query.TableName);
  if (query.Distinct) select = select.Distinct();
  for (const auto& join : query.Joins) select = select.Join(join);
  if (const auto* tree = std::get_if<WhereClauses>(&query.Where)) {
    auto groups = WhereConditions(bearer.DbType(), *tree);
    if (!groups) return Fail(groups.error());
    for (auto& g : *groups) select = select.Where(std::move(g));
  } else if (const auto* text = std::get_if<std::string>(&query.Where)) {
    std::vector<b::Arg> args(query.WhereValues.begin(), query.WhereValues.end());
    select = select.Where(*text, std::move(args));
  } else {
    return Fail(Error("execute query failed, unexpected where argument type"));
  }
  auto sort = SortText(query.Sort);
  if (!sort) return Fail(sort.error());
  auto fresh = [&bearer] { return bearer.GetStmtBuilder().WithFormat(b::PlaceholderFormat::Question()); };
  auto paged = b::AddLimitOffsetSort(fresh, bearer.DbType(), select, query.Limit, query.Offset, query.Projection,
                                     {query.TableName}, *sort, added_sort_columns);
  if (!paged) return Fail(paged.error());
  return ExecuteQuery(ctx, bearer, *paged);
}

Result<std::shared_ptr<const std::string>> ListLookupTexts::Get(Dialect dialect, std::string_view table,
                                                                std::string_view column, std::size_t count,
                                                                const std::function<Result<std::string>()>& build) {
  return KeptText(
      mu_, texts_, ShapeView{dialect, table, column, count}, kMaxShapes,
      [&] { return Shape{dialect, std::string(table), std::string(column), count}; }, build);
}

Result<std::shared_ptr<const std::string>> TextsByShape::Get(std::string_view shape,
                                                             const std::function<Result<std::string>()>& build) {
  return KeptText(mu_, texts_, shape, kMaxShapes, [&] { return std::string(shape); }, build);
}

int AppendSortColumnsToProjectionColumns(DbQuery& query, const std::string& prefix) {
  auto before = query.Projection.size();
  for (const auto* list : {&query.Sort.Ascending, &query.Sort.Descending}) {
    for (const auto& c : *list) {
      if (!c.starts_with(prefix)) query.Projection.push_back(c);
    }
  }
  query.Projection = util::collections::Distinct(std::move(query.Projection));
  return static_cast<int>(query.Projection.size()) - static_cast<int>(before);
}

std::vector<model::records::ScanTarget> PadFieldsWithIgnoredPlaceholders(int count,
                                                                 std::vector<model::records::ScanTarget> destinations) {
  for (int i = 0; i < count; ++i) destinations.emplace_back(model::records::Ignored{});
  return destinations;
}

std::string DescribeJoins(const DbQuery& query) {
  std::string out = "[";
  for (std::size_t i = 0; i < query.Joins.size(); ++i) out += (i ? " " : "") + query.Joins[i];
  return out + "]";
}

std::string DescribeWhere(const DbQuery& query) {
  if (const auto* text = std::get_if<std::string>(&query.Where)) return *text;
  if (const auto* tree = std::get_if<WhereClauses>(&query.Where)) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [op, columns] : *tree) {
      for (const auto& [column, blocks] : columns) {
        out += (first ? "" : " ") + op + ":" + column;
        first = false;
      }
    }
    return out + "]";
  }
  return "<nil>";
}

}  // namespace zv::metadata::db::daos
