#include "metadata/db/daos/clauses.h"

#include <algorithm>

#include "platform/encoding/lower.h"
#include "platform/format/format.h"
#include "platform/strings/strings.h"

namespace zv::metadata::db::daos {
namespace {

namespace b = platform::sql::builder;
using Kind = Operand::Kind;

WhereKey OperatorKey(std::string_view name) {
  name = platform::strings::Trim(name, ". $\t\n");
  if (name == "gt") return kGtKey;
  if (name == "lt") return kLtKey;
  if (name == "gte") return kGteKey;
  if (name == "lte") return kLteKey;
  if (name == "match") return kMatchKey;
  return kEqKey;
}

// The block of one operand; none for null.
std::optional<WhereBlock> BlockOf(const Operand& operand) {
  if (operand.is_null()) return std::nullopt;
  WhereBlock block;
  if (operand.kind() == Kind::kMap) {
    for (const auto& [name, sub] : *operand.map()) block[OperatorKey(name)] = sub;
  } else {
    block[kEqKey] = operand;
  }
  if (block.empty()) return std::nullopt;
  return block;
}

// Adds the conditions (and sort marker) of `operand` on `qualified` to `clause`.
void AddOperand(AppendClause& clause, const std::string& qualified, const Operand& operand) {
  switch (operand.kind()) {
    case Kind::kSort:
      clause.Sort[qualified] = operand.sort();
      AddOperand(clause, qualified, operand.sort().WhereArgument);
      return;
    case Kind::kAlternatives:
      for (const auto& alt : *operand.list()) AddOperand(clause, qualified, alt);
      return;
    default:
      if (auto block = BlockOf(operand)) clause.Where[qualified].push_back(std::move(*block));
  }
}

b::SqlizerPtr Fixed(std::string text, std::vector<b::Arg> args = {}) { return b::Expr(std::move(text), std::move(args)); }

}  // namespace

std::pair<AppendClause, std::vector<std::string>> BuildAppendClause(const std::string& table,
                                                                   const std::string& join_column,
                                                                   const std::string& other_table,
                                                                   const std::string& other_column,
                                                                   const FieldCriteria* criteria,
                                                                   const std::vector<std::string>& accepted) {
  AppendClause clause;
  std::vector<std::string> names;
  if (criteria == nullptr) return {clause, names};
  for (const auto& column : accepted) {
    auto it = criteria->find(column);
    if (it == criteria->end()) continue;
    names.push_back(column);
    AddOperand(clause, table + "." + column, it->second);
  }
  if (!other_table.empty()) {
    clause.Join.push_back(table + " ON " + other_table + "." + other_column + " = " + table + "." + join_column);
  }
  return {clause, names};
}

void ConcatAppendClause(ConcatenatedClause& accumulated, const AppendClause& added, const std::string& op) {
  for (const auto& [column, blocks] : added.Where) accumulated.Where[op][column] = blocks;
  accumulated.Join.insert(accumulated.Join.end(), added.Join.begin(), added.Join.end());
  for (const auto& [column, arg] : added.Sort) accumulated.Sort[column] = arg;
}

QuerySort ToQuertSort(const SortPart& sort) {
  QuerySort out;
  for (const auto& [column, arg] : sort) {
    if (arg.Direction == common::queries::kAscending) out.Ascending.push_back(column);
    else if (arg.Direction == common::queries::kDescending) out.Descending.push_back(column);
  }
  return out;
}

void HandleBoolean(FieldCriteria& criteria, const std::string& column, const Operand& operand) {
  if (operand.kind() == Kind::kBool) {
    criteria[column] = Operand(operand.boolean() ? 1 : 0);
  } else if (operand.kind() == Kind::kMap) {
    for (auto& [name, sub] : *operand.map()) {
      if (sub.kind() == Kind::kBool) sub = Operand(sub.boolean() ? 1 : 0);
    }
  }
}

namespace {

// One character of a text as it must stand in a LIKE pattern with "^" as
// escape to match only itself.
void AppendLikeLiteral(std::string& out, char c, Dialect dialect) {
  if (c == '^' || c == '%' || c == '_' || (c == '[' && dialect == Dialect::kMssql)) out += '^';
  out += c;
}

}  // namespace

std::string ConvertInputTextFilterToSql(std::string_view pattern, Dialect dialect) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (char c : pattern) {
    if (c == '*') out += '%';
    else if (c == '?') out += '_';
    else AppendLikeLiteral(out, c, dialect);
  }
  return out;
}

std::string EscapeLikeText(std::string_view text, Dialect dialect) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) AppendLikeLiteral(out, c, dialect);
  return out;
}

Result<Value> OperandValue(const Operand& operand) {
  switch (operand.kind()) {
    case Kind::kNull: return Value();
    case Kind::kBool: return Value(operand.boolean());
    case Kind::kInt: return Value(static_cast<long long>(operand.integer()));
    case Kind::kDouble: return Value(operand.number());
    case Kind::kText: return Value(operand.text());
    default: return Fail(Error("unsupported operand type"));
  }
}

Result<b::SqlizerPtr> OperatorCondition(Dialect dialect, const std::string& column, const WhereKey& key,
                                        const Operand& operand) {
  bool is_list = operand.kind() == Kind::kList;
  if (key == kEqKey) {
    if (is_list) {
      std::vector<Value> values;
      for (const auto& item : *operand.list()) {
        auto v = OperandValue(item);
        if (!v) return Fail(v.error());
        values.push_back(std::move(*v));
      }
      return b::Eq({{column, std::move(values)}});
    }
    auto v = OperandValue(operand);
    if (!v) return Fail(v.error());
    return b::Eq({{column, std::move(*v)}});
  }
  if (key == kMatchKey) {
    if (operand.is_null()) return Fail(Error("cannot use null with like operators"));
    if (is_list) return Fail(Error("cannot use array or slice with like operators"));
    auto v = operand.kind() == Kind::kText ? Result<Value>(Value(ConvertInputTextFilterToSql(operand.text(), dialect)))
                                           : OperandValue(operand);
    if (!v) return Fail(v.error());
    // SQLite refuses longer patterns ("LIKE or GLOB pattern too complex"),
    // escapes included.
    constexpr std::size_t kMaxSqlitePattern = 50000;
    if (dialect == Dialect::kSqlite && operand.kind() == Kind::kText && v->text().size() > kMaxSqlitePattern) {
      return Fail(NewInvalidClauseError(zv::format::Sprintf(
          "a pattern of %d bytes, longer than the database takes (%d)", v->text().size(), kMaxSqlitePattern)));
    }
    return Fixed(column + " LIKE ? ESCAPE '^'", {std::move(*v)});
  }
  if (operand.is_null()) return Fail(Error("cannot use null with less than or greater than operators"));
  if (is_list) return Fail(Error("cannot use array or slice with less than or greater than operators"));
  auto v = OperandValue(operand);
  if (!v) return Fail(v.error());
  if (key == kGtKey) return b::Gt({{column, std::move(*v)}});
  if (key == kLtKey) return b::Lt({{column, std::move(*v)}});
  if (key == kGteKey) return b::GtOrEq({{column, std::move(*v)}});
  if (key == kLteKey) return b::LtOrEq({{column, std::move(*v)}});
  return Fail(Errorf("unknown where operator %q", key));
}

namespace {

// Conditions joined by one operator, nested so that no level holds more
// than a few dozen: the depth grows with the logarithm of their number.
b::SqlizerPtr Balanced(std::vector<b::SqlizerPtr> parts, bool is_or) {
  constexpr std::size_t kFlat = 64;
  if (parts.size() > kFlat) {
    const std::size_t per = (parts.size() + kFlat - 1) / kFlat;
    std::vector<b::SqlizerPtr> groups;
    for (std::size_t at = 0; at < parts.size(); at += per) {
      const std::size_t end = std::min(parts.size(), at + per);
      groups.push_back(Balanced({std::make_move_iterator(parts.begin() + static_cast<std::ptrdiff_t>(at)),
                                 std::make_move_iterator(parts.begin() + static_cast<std::ptrdiff_t>(end))},
                                is_or));
    }
    parts = std::move(groups);
  }
  return is_or ? b::Or(std::move(parts)) : b::And(std::move(parts));
}

// The values that "col = value" or "col IN (values)" compares with, or
// nothing for an operand those do not take (null, maps, markers).
std::optional<std::vector<Value>> EqualValues(const Operand& operand) {
  std::vector<Value> out;
  if (operand.kind() == Kind::kList) {
    for (const auto& item : *operand.list()) {
      auto v = OperandValue(item);
      if (!v || item.is_null()) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return out;
  }
  if (operand.is_null()) return std::nullopt;
  auto v = OperandValue(operand);
  if (!v) return std::nullopt;
  out.push_back(std::move(*v));
  return out;
}

}  // namespace

Result<b::SqlizerPtr> GroupCondition(Dialect dialect, const std::string& op, const WherePart& columns) {
  const bool is_or = op == "$or";
  std::vector<b::SqlizerPtr> parts;
  for (const auto& [column, blocks] : columns) {
    // Under "$or", every value the column may equal, in one list.
    std::vector<Value> equal;
    for (const auto& block : blocks) {
      for (const auto& [key, operand] : block) {
        if (is_or && key == kEqKey) {
          if (auto values = EqualValues(operand)) {
            equal.insert(equal.end(), std::make_move_iterator(values->begin()),
                         std::make_move_iterator(values->end()));
            continue;
          }
        }
        auto cond = OperatorCondition(dialect, column, key, operand);
        if (!cond) return Fail(cond.error());
        parts.push_back(std::move(*cond));
      }
    }
    for (std::size_t at = 0; at < equal.size(); at += kMaxInList) {
      const std::size_t end = std::min(equal.size(), at + kMaxInList);
      if (end - at == 1) {
        parts.push_back(b::Eq({{column, std::move(equal[at])}}));
        continue;
      }
      parts.push_back(b::Eq({{column, std::vector<Value>(std::make_move_iterator(equal.begin() + static_cast<std::ptrdiff_t>(at)),
                                                         std::make_move_iterator(equal.begin() + static_cast<std::ptrdiff_t>(end)))}}));
    }
  }
  return Balanced(std::move(parts), is_or);
}

std::size_t MaxStatementArgs(Dialect dialect) {
  switch (dialect) {
    // SQLite's compiled default; builds may allow more.
    case Dialect::kSqlite: return 32766;
    case Dialect::kMssql: return 2100;
    default: return 65535;
  }
}

Status CheckStatementArgs(Dialect dialect, std::size_t count) {
  const std::size_t most = MaxStatementArgs(dialect);
  if (count <= most) return Ok();
  return Fail(NewInvalidClauseError(zv::format::Sprintf(
      "the query compares with %d values, more than the database takes in one statement (%d)", count, most)));
}

Result<b::Statement> LikeEscaped::ToSqlRaw() const {
  b::Statement st;
  for (const auto& [column, pattern] : patterns_) {
    if (pattern.is_null()) return Fail(Error("cannot use null with like operators"));
    if (pattern.kind() == Kind::kList) return Fail(Error("cannot use array or slice with like operators"));
    auto v = OperandValue(pattern);
    if (!v) return Fail(v.error());
    if (!st.text.empty()) st.text += " AND ";
    // Each LIKE carries its own ESCAPE: one at the end would leave the
    // earlier patterns' "^" unread.
    st.text += column + " LIKE ? ESCAPE '^'";
    st.args.push_back(std::move(*v));
  }
  return st;
}

Result<b::Statement> ILikeEscaped::ToSqlRaw() const {
  return b::Statement{zv::format::Sprintf("LOWER(%s) LIKE ? ESCAPE '%s'", column_, "^"),
                      {Value(platform::encoding::ToLower(pattern_))}};
}

namespace {

Result<b::Statement> Enclosed(const std::string& open, const b::SqlizerPtr& inner, const std::string& close) {
  auto st = inner->ToSqlRaw();
  if (!st) return st;
  st->text = open + st->text + close;
  return st;
}

b::SqlizerPtr ByDialect(Dialect dialect, const std::string& column, std::int64_t value, const char* sqlite,
                        const char* mssql, const char* oracle, const char* other) {
  const char* form = dialect == Dialect::kSqlite  ? sqlite
                     : dialect == Dialect::kMssql ? mssql
                     : dialect == Dialect::kOracle ? oracle
                                                   : other;
  return Fixed(zv::format::Sprintf(form, column), {Value(static_cast<long long>(value))});
}

}  // namespace

Result<b::Statement> Exists::ToSqlRaw() const { return Enclosed("EXISTS(", Expr, ")"); }

Result<b::Statement> NotExists::ToSqlRaw() const { return Enclosed("NOT(EXISTS(", Expr, "))"); }

b::SqlizerPtr LeastExpr(Dialect dialect, const std::string& column, std::int64_t value) {
  return ByDialect(dialect, column, value, "MIN(%s, ?)", "(select min(i) from (values (%s), (?)) AS T(i))",
                   "(LEAST(%s, ?))", "(SELECT LEAST(%s, ?))");
}

b::SqlizerPtr GreatestExpr(Dialect dialect, const std::string& column, std::int64_t value) {
  return ByDialect(dialect, column, value, "MAX(%s, ?)", "(select max(i) from (values (%s), (?)) AS T(i))",
                   "(GREATEST(%s, ?))", "(SELECT GREATEST(%s, ?))");
}

Error NewInvalidClauseError(std::string message, std::optional<Error> wrapped) {
  auto detail = std::make_shared<InvalidClauseError>();
  detail->Message = message;
  detail->WrappedErr = wrapped;
  std::string text = wrapped ? zv::format::Sprintf("%v, wrappedErr [%v]", message, *wrapped) : message;
  Error e(std::move(text), ErrorKind::kInvalidArgument);
  if (wrapped) e = e.WithCause(*wrapped);
  return e.WithDetail(std::move(detail));
}

Status CheckSearchOrder(const std::string& field, const std::string& direction,
                        std::span<const std::string_view> allowed) {
  if (std::find(allowed.begin(), allowed.end(), field) == allowed.end() ||
      (direction != "ASC" && direction != "DESC")) {
    return Fail(NewInvalidClauseError("invalid sort " + field + " " + direction));
  }
  return Ok();
}

}  // namespace zv::metadata::db::daos
