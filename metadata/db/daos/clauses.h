// Search criteria as SQL: the clause each component's data access object
// contributes to a main query (its join, its conditions, its sort columns),
// the concatenation of those clauses under logical operators, and the SQL
// expressions the data access objects also use on their own (escaped
// patterns, EXISTS, LEAST and GREATEST per dialect).
//
// Clause records belong to one request; the functions are stateless.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/base/db/bearer.h"
#include "metadata/common/queries/queries.h"
#include "platform/core/result.h"
#include "platform/sql/builder/builder.h"

namespace zv::metadata::db::daos {

using common::queries::FieldCriteria;
using common::queries::Operand;
using common::queries::QuerySort;
using common::queries::SortArgument;
using common::queries::SortDirection;
using base::db::Dialect;
using base::db::Value;

// "$eq", "$gt", "$lt", "$gte", "$lte" or "$match".
using WhereKey = std::string;
inline const WhereKey kEqKey = "$eq";
inline const WhereKey kGtKey = "$gt";
inline const WhereKey kLtKey = "$lt";
inline const WhereKey kGteKey = "$gte";
inline const WhereKey kLteKey = "$lte";
inline const WhereKey kMatchKey = "$match";

// One column's operators and operands.
using WhereBlock = std::map<WhereKey, Operand>;
// Qualified column ("md_versions.name") -> its blocks: one, or one per
// alternative when a field names several.
using WherePart = std::map<std::string, std::vector<WhereBlock>>;
// Logical operator ("$and", "$or") -> the columns under it.
using WhereClauses = std::map<std::string, WherePart>;
// Qualified column -> its sort marker.
using SortPart = std::map<std::string, SortArgument>;

// What one component contributes to a main query.
struct AppendClause {
  std::vector<std::string> Join;  // join texts without the leading keyword
  WherePart Where;
  SortPart Sort;
};

// The clauses of every component, under their logical operators.
struct ConcatenatedClause {
  std::vector<std::string> Join;
  WhereClauses Where;
  SortPart Sort;
};

// A data access object that can contribute to a main query.
class Linker {
 public:
  virtual ~Linker() = default;
  // The clause for the criteria of its component (null: none) and the field
  // names it accepted.
  virtual std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) = 0;
};

// The clause of one component's criteria: for each accepted column the
// criteria name, in the accepted order, its conditions under table.column
// (a sort marker also records the column as a sort column); with another
// table, the join "table ON other.other_column = table.join_column". Null
// criteria give an empty clause.
std::pair<AppendClause, std::vector<std::string>> BuildAppendClause(const std::string& table,
                                                                   const std::string& join_column,
                                                                   const std::string& other_table,
                                                                   const std::string& other_column,
                                                                   const FieldCriteria* criteria,
                                                                   const std::vector<std::string>& accepted);

// Adds `added` to `accumulated` under `op`: its columns (replacing one of
// the same name under `op`), its joins (duplicates kept) and sort columns.
void ConcatAppendClause(ConcatenatedClause& accumulated, const AppendClause& added, const std::string& op);

// The ascending and descending columns of `sort`, each in column order;
// other directions are dropped.
QuerySort ToQuertSort(const SortPart& sort);

// A boolean operand as the stored flag (1 or 0) under `column`; in an
// operator map, each boolean entry replaced in place.
void HandleBoolean(FieldCriteria& criteria, const std::string& column, const Operand& operand);

// A user pattern ("*" any run, "?" one character) as a LIKE pattern with
// "^" as escape: "^", "%" and "_" escaped first (and "[" on SQL Server,
// where LIKE reads it as a class), so they match only themselves.
std::string ConvertInputTextFilterToSql(std::string_view pattern, Dialect dialect = Dialect::kSqlite);

// `text` as a LIKE pattern with "^" as escape that matches only itself:
// "^", "%" and "_" escaped (and "[" on SQL Server); nothing is a wildcard.
std::string EscapeLikeText(std::string_view text, Dialect dialect);

// The condition of one operator on a column (see the table of BuildAndExecuteQuery).
Result<platform::sql::builder::SqlizerPtr> OperatorCondition(Dialect dialect, const std::string& column,
                                                             const WhereKey& key, const Operand& operand);
// An operand as one statement argument; lists, maps and markers fail.
Result<Value> OperandValue(const Operand& operand);

// The conditions of `columns` under the logical operator `op` as one
// condition: "$or" ORs them, any other operator ANDs them. However many
// there are, the tree nests only as deep as the logarithm of their number
// (engines bound expression depth: SQLite at 1000), and under "$or" the
// equalities of one column become IN lists of at most kMaxInList values.
Result<platform::sql::builder::SqlizerPtr> GroupCondition(Dialect dialect, const std::string& op,
                                                          const WherePart& columns);
// Values of one IN list (Oracle takes no more).
inline constexpr std::size_t kMaxInList = 1000;

// The most arguments one statement takes on `dialect`, and an
// InvalidClauseError saying so for a statement of `count` arguments past it.
std::size_t MaxStatementArgs(Dialect dialect);
Status CheckStatementArgs(Dialect dialect, std::size_t count);

// col LIKE ? ESCAPE '^' per entry, in column order, joined by " AND ".
class LikeEscaped final : public platform::sql::builder::Sqlizer {
 public:
  explicit LikeEscaped(std::map<std::string, Operand> patterns) : patterns_(std::move(patterns)) {}
  Result<platform::sql::builder::Statement> ToSqlRaw() const override;

 private:
  std::map<std::string, Operand> patterns_;
};

// LOWER(col) LIKE ? ESCAPE '^' with the pattern in lower case.
class ILikeEscaped final : public platform::sql::builder::Sqlizer {
 public:
  ILikeEscaped(std::string column, std::string pattern) : column_(std::move(column)), pattern_(std::move(pattern)) {}
  Result<platform::sql::builder::Statement> ToSqlRaw() const override;

 private:
  std::string column_;
  std::string pattern_;
};

// EXISTS(expr); the arguments are the expression's.
class Exists final : public platform::sql::builder::Sqlizer {
 public:
  explicit Exists(platform::sql::builder::SqlizerPtr expr) : Expr(std::move(expr)) {}
  Result<platform::sql::builder::Statement> ToSqlRaw() const override;
  platform::sql::builder::SqlizerPtr Expr;
};

// NOT(EXISTS(expr)).
class NotExists final : public platform::sql::builder::Sqlizer {
 public:
  explicit NotExists(platform::sql::builder::SqlizerPtr expr) : Expr(std::move(expr)) {}
  Result<platform::sql::builder::Statement> ToSqlRaw() const override;
  platform::sql::builder::SqlizerPtr Expr;
};

// The smaller (LeastExpr) or larger (GreatestExpr) of a column and a value,
// in the dialect's form, for a SET item or a condition.
platform::sql::builder::SqlizerPtr LeastExpr(Dialect dialect, const std::string& column, std::int64_t value);
platform::sql::builder::SqlizerPtr GreatestExpr(Dialect dialect, const std::string& column, std::int64_t value);

// Fails with an InvalidClauseError unless `field` is one of `allowed` and
// `direction` is "ASC" or "DESC": only these texts reach ORDER BY.
Status CheckSearchOrder(const std::string& field, const std::string& direction,
                        std::span<const std::string_view> allowed);

// A query naming a field its component does not accept, or a sort column
// that is no table.column name. The error's text is the message, or
// "<message>, wrappedErr [<wrapped>]".
struct InvalidClauseError : ErrorDetail {
  std::string Message;
  std::optional<Error> WrappedErr;
};
Error NewInvalidClauseError(std::string message, std::optional<Error> wrapped = std::nullopt);

}  // namespace zv::metadata::db::daos
