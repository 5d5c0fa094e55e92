// Differences between SQL dialects that statements written once with "?"
// placeholders and no paging must be adapted to: the placeholder form, paging
// and sorting of a select (LIMIT/OFFSET, or nested row-numbered selects on
// Oracle and SQL Server), and the argument types SQL Server needs.
//
// Stateless functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/sql/builder/builder.h"
#include "platform/sql/value.h"

namespace zv::platform::sql::builder {

enum class Dialect : unsigned char { kSqlite, kMysql, kMariadb, kPostgres, kOracle, kMssql };

// "?" for SQLite, MySQL and MariaDB; "$n" PostgreSQL; ":n" Oracle; "@pn" SQL Server.
PlaceholderFormat FormatFor(Dialect d);

// `text` written with "?" placeholders turned into the dialect's form. On
// Oracle every ") AS " also becomes ") ", as Oracle takes no AS before a
// table alias (a column alias right after a bracket loses its AS too).
Result<std::string> NormalizeQuestionMarkQueryForDatabaseType(Dialect d, std::string_view text);

// The paging and sorting of `select`.
//   - SQLite, MySQL, MariaDB, PostgreSQL: ORDER BY sort, LIMIT when limit > 0,
//     OFFSET when offset > 0 (on all but PostgreSQL an offset without a
//     limit pages to the end with LIMIT 9223372036854775807, as they take no
//     OFFSET alone).
//   - Oracle: the select sorted, nested in a rownum select and an outer
//     select of `columns` (less the last `sort_only_columns`) re-qualified by
//     "toplevel"; limit < 1 gives the sorted select unpaged.
//   - SQL Server: nested under ROW_NUMBER() OVER (ORDER BY sort) with an
//     outer "top limit" select; without a sort the first column ascending;
//     limit < 1 gives the sorted select unpaged. Fails when neither a sort nor
//     a column is given.
// In both nested forms `select`'s columns are `columns`, those qualified by
// none of `tables` (selected only to sort by) under aliases of their own
// ("zv_sort_1", ...), so that a derived table never holds two columns of one
// name (a version's and its package's "name"); every term of the sort names
// its column through the derived table, an aliased one by its alias.
// `new_builder` returns a fresh builder; the nested selects render with "?"
// and are numbered when the result is normalised.
Result<SelectBuilder> AddLimitOffsetSort(const std::function<StatementBuilder()>& new_builder, Dialect d,
                                         const SelectBuilder& select, std::int64_t limit, std::int64_t offset,
                                         const std::vector<std::string>& columns,
                                         const std::vector<std::string>& tables, const std::string& sort,
                                         int sort_only_columns);

// Whether AddLimitOffsetSort's select leaves out the sort-only columns: only
// the nested forms of Oracle and SQL Server, and only with a limit of 1 or
// more. Callers that scan rows read that many fewer columns.
bool PagingTrimsSortOnlyColumns(Dialect d, std::int64_t limit);

// The outer column list of a nested select: unqualified columns qualified by
// `alias`; columns qualified by one of `tables` re-qualified by `alias` (the
// first matching table wins); columns qualified otherwise left out.
std::vector<std::string> KeepOnlyColumnsFromOriginalFrom(const std::vector<std::string>& columns,
                                                        const std::vector<std::string>& tables,
                                                        std::string_view alias);

// `sort` with the text before its first "." replaced by `alias`; unchanged
// without a ".".
std::string RequalifySort(std::string_view sort, std::string_view alias);

// The arguments as the dialect's driver needs them: on SQL Server every text
// marked VARCHAR (the driver's default is NVARCHAR, which defeats indexes on
// VARCHAR columns); elsewhere unchanged.
std::vector<Value> ConvertArgsTypes(Dialect d, std::vector<Value> args);

}  // namespace zv::platform::sql::builder
