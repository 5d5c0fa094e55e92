#include "platform/sql/builder/dialect.h"

#include <algorithm>
#include <limits>
#include <map>

namespace zv::platform::sql::builder {

PlaceholderFormat FormatFor(Dialect d) {
  switch (d) {
    case Dialect::kMssql: return PlaceholderFormat::AtP();
    case Dialect::kOracle: return PlaceholderFormat::Colon();
    case Dialect::kPostgres: return PlaceholderFormat::Dollar();
    case Dialect::kSqlite:
    case Dialect::kMysql:
    case Dialect::kMariadb: break;
  }
  return PlaceholderFormat::Question();
}

Result<std::string> NormalizeQuestionMarkQueryForDatabaseType(Dialect d, std::string_view text) {
  auto out = FormatFor(d).ReplacePlaceholders(text);
  if (!out || d != Dialect::kOracle) return out;
  std::string& s = *out;
  constexpr std::string_view kAs = ") AS ";
  for (std::size_t pos = s.find(kAs); pos != std::string::npos; pos = s.find(kAs, pos + 2)) {
    s.replace(pos, kAs.size(), ") ");
  }
  return out;
}

std::string RequalifySort(std::string_view sort, std::string_view alias) {
  std::size_t dot = sort.find('.');
  if (dot == std::string_view::npos) return std::string(sort);
  std::string out(alias);
  out += sort.substr(dot);
  return out;
}

std::vector<std::string> KeepOnlyColumnsFromOriginalFrom(const std::vector<std::string>& columns,
                                                        const std::vector<std::string>& tables,
                                                        std::string_view alias) {
  std::vector<std::string> out;
  for (const std::string& col : columns) {
    if (col.find('.') == std::string::npos) {
      out.push_back(std::string(alias) + "." + col);
      continue;
    }
    for (const std::string& table : tables) {
      if (col.size() > table.size() && col.compare(0, table.size(), table) == 0 && col[table.size()] == '.') {
        out.push_back(std::string(alias) + col.substr(table.size()));
        break;
      }
    }
  }
  return out;
}

bool PagingTrimsSortOnlyColumns(Dialect d, std::int64_t limit) {
  return (d == Dialect::kOracle || d == Dialect::kMssql) && limit >= 1;
}

namespace {

bool QualifiedByOneOf(const std::string& col, const std::vector<std::string>& tables) {
  if (col.find('.') == std::string::npos) return true;  // the main table's
  for (const std::string& table : tables) {
    if (col.size() > table.size() && col.compare(0, table.size(), table) == 0 && col[table.size()] == '.') return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The select of a nested paging form and its sort as seen from outside it.
struct Derived {
  SelectBuilder select;
  std::map<std::string, std::string> aliases;  // sort-only column to its alias

  // Each term of `sort` through the derived table `alias`.
  std::string Sort(std::string_view sort, std::string_view alias) const {
    std::string out;
    while (!sort.empty()) {
      const std::size_t comma = sort.find(',');
      std::string_view term = Trim(sort.substr(0, comma));
      sort = comma == std::string_view::npos ? std::string_view() : sort.substr(comma + 1);
      const std::size_t space = term.find(' ');
      const std::string column(term.substr(0, space));
      const std::string_view rest = space == std::string_view::npos ? std::string_view() : term.substr(space);
      if (!out.empty()) out += ", ";
      if (auto it = aliases.find(column); it != aliases.end()) {
        out += std::string(alias) + "." + it->second;
      } else if (const std::size_t dot = column.find('.'); dot != std::string::npos) {
        out += std::string(alias) + column.substr(dot);
      } else {
        out += column;
      }
      out += rest;
    }
    return out;
  }
};

Derived WithSortAliases(const SelectBuilder& select, const std::vector<std::string>& columns,
                        const std::vector<std::string>& tables) {
  Derived d{select, {}};
  std::vector<std::string> named;
  for (const std::string& col : columns) {
    if (QualifiedByOneOf(col, tables)) {
      named.push_back(col);
      continue;
    }
    auto [it, fresh] = d.aliases.emplace(col, "zv_sort_" + std::to_string(d.aliases.size() + 1));
    named.push_back(col + " AS " + it->second);
  }
  if (!d.aliases.empty()) d.select = select.RemoveColumns().Columns(std::move(named));
  return d;
}

SelectBuilder OracleLimit(const std::function<StatementBuilder()>& new_builder, SelectBuilder select,
                          std::int64_t limit, std::int64_t offset, const std::vector<std::string>& columns,
                          const std::vector<std::string>& tables, const std::string& sort, int sort_only) {
  if (!sort.empty()) select = select.OrderBy({sort});
  if (limit < 1) return select;
  offset = std::max<std::int64_t>(offset, 0);
  std::size_t keep = columns.size() - std::min<std::size_t>(columns.size(), std::max(sort_only, 0));
  std::vector<std::string> result_cols(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(keep));
  auto outer_cols = KeepOnlyColumnsFromOriginalFrom(result_cols, tables, "toplevel");
  const Derived derived = WithSortAliases(select, columns, tables);
  SelectBuilder middle = new_builder()
                             .WithFormat(PlaceholderFormat::Question())
                             .Select({"original.*", "rownum rnum"})
                             .FromSelect(derived.select, "original")
                             .Where(LtOrEq({{"rownum", limit + offset}}));
  SelectBuilder outer = new_builder()
                            .WithFormat(PlaceholderFormat::Question())
                            .Select(outer_cols)
                            .FromSelect(middle, "toplevel")
                            .Where(Gt({{"rnum", offset}}));
  if (!sort.empty()) outer = outer.OrderBy({derived.Sort(sort, "toplevel")});
  return outer;
}

Result<SelectBuilder> MssqlLimit(const std::function<StatementBuilder()>& new_builder, SelectBuilder select,
                                 std::int64_t limit, std::int64_t offset, const std::vector<std::string>& columns,
                                 const std::vector<std::string>& tables, std::string sort) {
  if (limit < 1) {
    if (!sort.empty()) select = select.OrderBy({sort});
    return select;
  }
  if (sort.empty()) {
    if (columns.empty()) return Fail(Error("a paged select needs a sort or a result column to sort by"));
    sort = columns.front() + " ASC";
  }
  std::string top = "top " + std::to_string(limit) + " ";
  auto outer_cols = KeepOnlyColumnsFromOriginalFrom(columns, tables, "toplevel");
  for (std::size_t i = 0; i < outer_cols.size(); ++i) top += (i == 0 ? "" : ", ") + outer_cols[i];
  const Derived derived = WithSortAliases(select, columns, tables);
  SelectBuilder middle =
      new_builder()
          .WithFormat(PlaceholderFormat::Question())
          .Select({"original.*", "ROW_NUMBER() OVER (ORDER BY " + derived.Sort(sort, "original") + ") AS rnum"})
          .FromSelect(derived.select, "original");
  return new_builder()
      .WithFormat(PlaceholderFormat::Question())
      .Select({top})
      .FromSelect(middle, "toplevel")
      .Where(GtOrEq({{"rnum", offset < 0 ? std::int64_t{1} : offset + 1}}))
      .OrderBy({derived.Sort(sort, "toplevel")});
}

}  // namespace

Result<SelectBuilder> AddLimitOffsetSort(const std::function<StatementBuilder()>& new_builder, Dialect d,
                                         const SelectBuilder& select, std::int64_t limit, std::int64_t offset,
                                         const std::vector<std::string>& columns,
                                         const std::vector<std::string>& tables, const std::string& sort,
                                         int sort_only_columns) {
  switch (d) {
    case Dialect::kOracle:
      return OracleLimit(new_builder, select, limit, offset, columns, tables, sort, sort_only_columns);
    case Dialect::kMssql:
      return MssqlLimit(new_builder, select, limit, offset, columns, tables, sort);
    case Dialect::kSqlite:
    case Dialect::kMysql:
    case Dialect::kMariadb:
    case Dialect::kPostgres: break;
  }
  SelectBuilder out = select;
  if (limit > 0) {
    out = out.Limit(static_cast<std::uint64_t>(limit));
  } else if (offset > 0 && d != Dialect::kPostgres) {
    // SQLite, MySQL and MariaDB take no OFFSET without a LIMIT: page to the end.
    out = out.Limit(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  }
  if (offset > 0) out = out.Offset(static_cast<std::uint64_t>(offset));
  if (!sort.empty()) out = out.OrderBy({sort});
  return out;
}

std::vector<Value> ConvertArgsTypes(Dialect d, std::vector<Value> args) {
  if (d != Dialect::kMssql) return args;
  for (Value& v : args) {
    if (v.type() == Value::Type::kText && !v.varchar()) v = Value::Varchar(v.text());
  }
  return args;
}

}  // namespace zv::platform::sql::builder
