// A small SQL statement builder: SELECT, INSERT, UPDATE and DELETE rendered
// to text with positional arguments, in one of four placeholder forms.
//
// Every piece renders with "?" placeholders; only the outermost statement
// turns them into its format, so an embedded select is numbered by the
// statement that holds it. "??" in raw text stands for a literal "?".
//
// The rendered text is exact and stable (statement caches key on it):
//   SELECT a, b FROM t JOIN u on ... WHERE c1 AND c2 GROUP BY g ORDER BY o LIMIT 20 OFFSET 40
//   INSERT INTO t (a,b) VALUES (?,?)
//   UPDATE t SET a = ?, b = ? WHERE c
//   DELETE FROM t WHERE c
// Map conditions (Eq, Lt, ...) render their columns in byte order.
//
// Builders are plain values: each setter returns a changed copy, so one
// builder may seed many statements. Not synchronised; share only read-only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/result.h"
#include "platform/sql/value.h"

namespace zv::platform::sql::builder {

// Rendered SQL text with its arguments in placeholder order.
struct Statement {
  std::string text;
  std::vector<Value> args;
};

// Anything that renders to SQL with "?" placeholders.
class Sqlizer {
 public:
  virtual ~Sqlizer() = default;
  // The text with "?" placeholders (literal "?" as "??") and its arguments.
  virtual Result<Statement> ToSqlRaw() const = 0;
};
using SqlizerPtr = std::shared_ptr<const Sqlizer>;

// How placeholders are written.
class PlaceholderFormat {
 public:
  enum class Kind : unsigned char { kQuestion, kDollar, kColon, kAtP };

  static PlaceholderFormat Question() { return PlaceholderFormat(Kind::kQuestion); }  // ? unchanged
  static PlaceholderFormat Dollar() { return PlaceholderFormat(Kind::kDollar); }      // $1, $2...
  static PlaceholderFormat Colon() { return PlaceholderFormat(Kind::kColon); }        // :1, :2...
  static PlaceholderFormat AtP() { return PlaceholderFormat(Kind::kAtP); }            // @p1, @p2...

  Kind kind() const { return kind_; }
  // `text` with every "?" written in this format. The numbered forms count
  // from 1 left to right and write "??" as one literal "?"; the question-mark
  // form returns the text unchanged ("??" included). Quotes and comments are
  // not recognised.
  Result<std::string> ReplacePlaceholders(std::string_view text) const;
  bool operator==(const PlaceholderFormat&) const = default;

 private:
  explicit PlaceholderFormat(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// The numbered placeholder rule: each "?" becomes `prefix` and its running
// number from 1; "??" becomes one literal "?".
std::string ReplacePositionalPlaceholders(std::string_view text, std::string_view prefix);

// An argument of a condition or a SET item: a value, a list of values (for
// IN), or an SQL expression written in place.
class Arg {
 public:
  Arg() = default;  // NULL
  template <class T>
    requires std::is_constructible_v<Value, T>
  Arg(T&& v) : v_(Value(std::forward<T>(v))) {}
  Arg(std::vector<Value> list) : v_(std::move(list)) {}
  Arg(SqlizerPtr expr) : v_(std::move(expr)) {}
  template <class S>
    requires std::is_base_of_v<Sqlizer, S>
  Arg(std::shared_ptr<S> expr) : v_(SqlizerPtr(std::move(expr))) {}

  const Value* value() const { return std::get_if<Value>(&v_); }
  const std::vector<Value>* list() const { return std::get_if<std::vector<Value>>(&v_); }
  const SqlizerPtr* expr() const { return std::get_if<SqlizerPtr>(&v_); }

 private:
  std::variant<Value, std::vector<Value>, SqlizerPtr> v_;
};

// Column -> argument; rendered in byte order of the columns.
using ColumnMap = std::map<std::string, Arg>;

// Raw SQL with "?" placeholders and its arguments; an argument that is an
// expression is rendered in place of its "?".
SqlizerPtr Expr(std::string text, std::vector<Arg> args = {});

// col = ? | col IN (?,?) | (1=0) for an empty list | col IS NULL; joined by " AND ".
SqlizerPtr Eq(ColumnMap m);
// col <> ? | col NOT IN (?,?) | (1=1) for an empty list | col IS NOT NULL.
SqlizerPtr NotEq(ColumnMap m);
SqlizerPtr Lt(ColumnMap m);      // col < ?
SqlizerPtr LtOrEq(ColumnMap m);  // col <= ?
SqlizerPtr Gt(ColumnMap m);      // col > ?
SqlizerPtr GtOrEq(ColumnMap m);  // col >= ?
SqlizerPtr Like(ColumnMap m);    // col LIKE ?
SqlizerPtr NotLike(ColumnMap m); // col NOT LIKE ?
// "(" parts joined by " AND " ")"; no parts: (1=1).
SqlizerPtr And(std::vector<SqlizerPtr> parts);
// "(" parts joined by " OR " ")"; no parts: (1=0).
SqlizerPtr Or(std::vector<SqlizerPtr> parts);
// EXISTS (sub) and NOT EXISTS (sub).
SqlizerPtr Exists(SqlizerPtr sub);
SqlizerPtr NotExists(SqlizerPtr sub);

class SelectBuilder;

// Shared pieces of the four statement builders.
class StatementBase {
 public:
  // The text in the builder's placeholder format with its arguments.
  Result<Statement> ToSql() const;
  PlaceholderFormat format() const { return format_; }

 protected:
  explicit StatementBase(PlaceholderFormat f) : format_(f) {}
  virtual ~StatementBase() = default;
  virtual Result<Statement> Render() const = 0;
  PlaceholderFormat format_;
};

class SelectBuilder : public StatementBase, public Sqlizer {
 public:
  explicit SelectBuilder(PlaceholderFormat f = PlaceholderFormat::Question()) : StatementBase(f) {}

  SelectBuilder WithFormat(PlaceholderFormat f) const;
  SelectBuilder Distinct() const;
  SelectBuilder Columns(std::vector<std::string> cols) const;  // appended
  SelectBuilder RemoveColumns() const;
  SelectBuilder Column(SqlizerPtr expr) const;                 // appended
  SelectBuilder From(std::string table) const;
  // FROM "(" sub ") AS " alias, the sub-select numbered by this statement.
  SelectBuilder FromSelect(const SelectBuilder& sub, std::string alias) const;
  // "JOIN " text; LeftJoin "LEFT JOIN " text; JoinClause the text as given.
  SelectBuilder Join(std::string text, std::vector<Arg> args = {}) const;
  SelectBuilder LeftJoin(std::string text, std::vector<Arg> args = {}) const;
  SelectBuilder JoinClause(std::string text, std::vector<Arg> args = {}) const;
  // Conditions are joined by " AND "; an empty raw text adds nothing.
  SelectBuilder Where(SqlizerPtr cond) const;
  SelectBuilder Where(std::string text, std::vector<Arg> args = {}) const;
  SelectBuilder GroupBy(std::vector<std::string> cols) const;
  SelectBuilder Having(std::string text, std::vector<Arg> args = {}) const;
  SelectBuilder OrderBy(std::vector<std::string> parts) const;  // appended
  SelectBuilder Limit(std::uint64_t n) const;
  SelectBuilder RemoveLimit() const;
  SelectBuilder Offset(std::uint64_t n) const;
  SelectBuilder RemoveOffset() const;

  // As embedded in another statement: "?" placeholders.
  Result<Statement> ToSqlRaw() const override;

 protected:
  Result<Statement> Render() const override { return ToSqlRaw(); }

 private:
  bool distinct_ = false;
  std::vector<SqlizerPtr> columns_;
  std::string from_;
  SqlizerPtr from_select_;
  std::vector<SqlizerPtr> joins_;
  std::vector<SqlizerPtr> where_;
  std::vector<std::string> group_by_;
  std::vector<SqlizerPtr> having_;
  std::vector<std::string> order_by_;
  std::optional<std::uint64_t> limit_;
  std::optional<std::uint64_t> offset_;
};

class InsertBuilder : public StatementBase {
 public:
  explicit InsertBuilder(PlaceholderFormat f = PlaceholderFormat::Question()) : StatementBase(f) {}
  InsertBuilder Into(std::string table) const;
  InsertBuilder Columns(std::vector<std::string> cols) const;
  // One row of values; may be called for several rows.
  InsertBuilder Values(std::vector<Arg> row) const;

 protected:
  Result<Statement> Render() const override;

 private:
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<std::vector<Arg>> rows_;
};

class UpdateBuilder : public StatementBase {
 public:
  explicit UpdateBuilder(PlaceholderFormat f = PlaceholderFormat::Question()) : StatementBase(f) {}
  UpdateBuilder Table(std::string table) const;
  // One SET item, kept in call order.
  UpdateBuilder Set(std::string column, Arg value) const;
  // SET items in byte order of the columns.
  UpdateBuilder SetMap(const ColumnMap& m) const;
  UpdateBuilder Where(SqlizerPtr cond) const;
  UpdateBuilder Where(std::string text, std::vector<Arg> args = {}) const;

 protected:
  Result<Statement> Render() const override;

 private:
  std::string table_;
  std::vector<std::pair<std::string, Arg>> sets_;
  std::vector<SqlizerPtr> where_;
};

class DeleteBuilder : public StatementBase {
 public:
  explicit DeleteBuilder(PlaceholderFormat f = PlaceholderFormat::Question()) : StatementBase(f) {}
  DeleteBuilder From(std::string table) const;
  DeleteBuilder Where(SqlizerPtr cond) const;
  DeleteBuilder Where(std::string text, std::vector<Arg> args = {}) const;

 protected:
  Result<Statement> Render() const override;

 private:
  std::string table_;
  std::vector<SqlizerPtr> where_;
};

// `select` as an expression (an EXISTS operand, a SET value, an argument).
SqlizerPtr Sub(const SelectBuilder& select);

// Starts statements in one placeholder format.
class StatementBuilder {
 public:
  explicit StatementBuilder(PlaceholderFormat f = PlaceholderFormat::Question()) : format_(f) {}
  StatementBuilder WithFormat(PlaceholderFormat f) const { return StatementBuilder(f); }
  PlaceholderFormat format() const { return format_; }

  SelectBuilder Select(std::vector<std::string> cols = {}) const { return SelectBuilder(format_).Columns(std::move(cols)); }
  InsertBuilder Insert(std::string table) const { return InsertBuilder(format_).Into(std::move(table)); }
  UpdateBuilder Update(std::string table) const { return UpdateBuilder(format_).Table(std::move(table)); }
  DeleteBuilder Delete(std::string table) const { return DeleteBuilder(format_).From(std::move(table)); }

 private:
  PlaceholderFormat format_;
};

}  // namespace zv::platform::sql::builder
