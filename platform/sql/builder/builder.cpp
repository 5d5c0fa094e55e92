#include "platform/sql/builder/builder.h"

#include <charconv>
#include <string>

namespace zv::platform::sql::builder {
namespace {

// Appends `part` (rendered raw) to `out`.
Status AppendPart(Statement& out, const Sqlizer& part) {
  auto r = part.ToSqlRaw();
  if (!r) return Fail(r.error());
  out.text += r->text;
  for (auto& a : r->args) out.args.push_back(std::move(a));
  return Ok();
}

// Writes "?" for a value, or the expression in place.
Status AppendArg(Statement& out, const Arg& arg) {
  if (const SqlizerPtr* e = arg.expr()) {
    if (*e == nullptr) return Fail(Error("sql builder: empty expression"));
    return AppendPart(out, **e);
  }
  if (const std::vector<Value>* list = arg.list()) {
    // A list in a plain position binds as one placeholder per value.
    for (std::size_t i = 0; i < list->size(); ++i) {
      out.text += i == 0 ? "?" : ",?";
      out.args.push_back((*list)[i]);
    }
    return Ok();
  }
  out.text += '?';
  out.args.push_back(*arg.value());
  return Ok();
}

Status AppendJoined(Statement& out, const std::vector<SqlizerPtr>& parts, std::string_view sep) {
  bool first = true;
  for (const SqlizerPtr& p : parts) {
    Statement one;
    if (auto s = AppendPart(one, *p); !s) return s;
    if (one.text.empty()) continue;
    if (!first) out.text += sep;
    first = false;
    out.text += one.text;
    for (auto& a : one.args) out.args.push_back(std::move(a));
  }
  return Ok();
}

class RawExpr : public Sqlizer {
 public:
  RawExpr(std::string text, std::vector<Arg> args) : text_(std::move(text)), args_(std::move(args)) {}

  Result<Statement> ToSqlRaw() const override {
    Statement out;
    // Expression arguments are written in place of their "?"; plain values
    // stay as "?". "??" is a literal and takes no argument.
    std::size_t next = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      char c = text_[i];
      if (c != '?') {
        out.text += c;
        continue;
      }
      if (i + 1 < text_.size() && text_[i + 1] == '?') {
        out.text += "??";
        ++i;
        continue;
      }
      if (next >= args_.size()) return Fail(Error("sql builder: more placeholders than arguments in expression"));
      if (auto s = AppendArg(out, args_[next++]); !s) return Fail(s.error());
    }
    if (next != args_.size()) return Fail(Error("sql builder: more arguments than placeholders in expression"));
    return out;
  }

 private:
  std::string text_;
  std::vector<Arg> args_;
};

enum class MapOp { kEq, kNotEq, kLt, kLtOrEq, kGt, kGtOrEq, kLike, kNotLike };

class MapCond : public Sqlizer {
 public:
  MapCond(MapOp op, ColumnMap m) : op_(op), m_(std::move(m)) {}

  Result<Statement> ToSqlRaw() const override {
    // An empty map constrains nothing.
    if (m_.empty()) return Statement{"(1=1)", {}};
    Statement out;
    bool first = true;
    for (const auto& [col, arg] : m_) {
      if (!first) out.text += " AND ";
      first = false;
      if (auto s = One(out, col, arg); !s) return Fail(s.error());
    }
    return out;
  }

 private:
  Status One(Statement& out, const std::string& col, const Arg& arg) const {
    bool eq = op_ == MapOp::kEq, ne = op_ == MapOp::kNotEq;
    if (const Value* v = arg.value(); v != nullptr && v->is_null()) {
      if (eq || ne) {
        out.text += col + (eq ? " IS NULL" : " IS NOT NULL");
        return Ok();
      }
      return Fail(Error("sql builder: cannot compare " + col + " with NULL"));
    }
    if (const std::vector<Value>* list = arg.list()) {
      if (!eq && !ne) return Fail(Error("sql builder: cannot compare " + col + " with a list"));
      if (list->empty()) {
        out.text += eq ? "(1=0)" : "(1=1)";
        return Ok();
      }
      out.text += col + (eq ? " IN (" : " NOT IN (");
      if (auto s = AppendArg(out, arg); !s) return s;
      out.text += ')';
      return Ok();
    }
    out.text += col;
    out.text += Operator();
    return AppendArg(out, arg);
  }

  const char* Operator() const {
    switch (op_) {
      case MapOp::kEq: return " = ";
      case MapOp::kNotEq: return " <> ";
      case MapOp::kLt: return " < ";
      case MapOp::kLtOrEq: return " <= ";
      case MapOp::kGt: return " > ";
      case MapOp::kGtOrEq: return " >= ";
      case MapOp::kLike: return " LIKE ";
      case MapOp::kNotLike: return " NOT LIKE ";
    }
    return " = ";
  }

  MapOp op_;
  ColumnMap m_;
};

class Conj : public Sqlizer {
 public:
  Conj(std::vector<SqlizerPtr> parts, std::string_view sep, std::string_view empty)
      : parts_(std::move(parts)), sep_(sep), empty_(empty) {}

  Result<Statement> ToSqlRaw() const override {
    Statement inner;
    if (auto s = AppendJoined(inner, parts_, sep_); !s) return Fail(s.error());
    if (inner.text.empty()) return Statement{std::string(empty_), {}};
    inner.text = "(" + inner.text + ")";
    return inner;
  }

 private:
  std::vector<SqlizerPtr> parts_;
  std::string_view sep_, empty_;
};

class ExistsExpr : public Sqlizer {
 public:
  ExistsExpr(SqlizerPtr sub, bool negate) : sub_(std::move(sub)), negate_(negate) {}
  Result<Statement> ToSqlRaw() const override {
    if (sub_ == nullptr) return Fail(Error("sql builder: EXISTS without a select"));
    Statement out{negate_ ? "NOT EXISTS (" : "EXISTS (", {}};
    if (auto s = AppendPart(out, *sub_); !s) return Fail(s.error());
    out.text += ')';
    return out;
  }

 private:
  SqlizerPtr sub_;
  bool negate_;
};

// A select embedded as "(" sub ") AS " alias.
class Aliased : public Sqlizer {
 public:
  Aliased(SqlizerPtr sub, std::string alias) : sub_(std::move(sub)), alias_(std::move(alias)) {}
  Result<Statement> ToSqlRaw() const override {
    Statement out{"(", {}};
    if (auto s = AppendPart(out, *sub_); !s) return Fail(s.error());
    out.text += ") AS " + alias_;
    return out;
  }

 private:
  SqlizerPtr sub_;
  std::string alias_;
};

SqlizerPtr Raw(std::string text, std::vector<Arg> args) { return std::make_shared<RawExpr>(std::move(text), std::move(args)); }

}  // namespace

std::string ReplacePositionalPlaceholders(std::string_view text, std::string_view prefix) {
  std::string out;
  out.reserve(text.size() + 8);
  int n = 0;
  // Runs without a mark are copied whole: a search text is long and has few.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t mark = text.find('?', i);
    if (mark == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, mark - i));
    if (mark + 1 < text.size() && text[mark + 1] == '?') {
      out += '?';
      i = mark + 2;
      continue;
    }
    out.append(prefix);
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, ++n);
    out.append(digits, end);
    i = mark + 1;
  }
  return out;
}

Result<std::string> PlaceholderFormat::ReplacePlaceholders(std::string_view text) const {
  switch (kind_) {
    case Kind::kQuestion: return std::string(text);
    case Kind::kDollar: return ReplacePositionalPlaceholders(text, "$");
    case Kind::kColon: return ReplacePositionalPlaceholders(text, ":");
    case Kind::kAtP: return ReplacePositionalPlaceholders(text, "@p");
  }
  return Fail(Error("sql builder: unknown placeholder format"));
}

SqlizerPtr Expr(std::string text, std::vector<Arg> args) { return Raw(std::move(text), std::move(args)); }
SqlizerPtr Eq(ColumnMap m) { return std::make_shared<MapCond>(MapOp::kEq, std::move(m)); }
SqlizerPtr NotEq(ColumnMap m) { return std::make_shared<MapCond>(MapOp::kNotEq, std::move(m)); }
SqlizerPtr Lt(ColumnMap m) { return std::make_shared<MapCond>(MapOp::kLt, std::move(m)); }
SqlizerPtr LtOrEq(ColumnMap m) { return std::make_shared<MapCond>(MapOp::kLtOrEq, std::move(m)); }
SqlizerPtr Gt(ColumnMap m) { return std::make_shared<MapCond>(MapOp::kGt, std::move(m)); }
SqlizerPtr GtOrEq(ColumnMap m) { return std::make_shared<MapCond>(MapOp::kGtOrEq, std::move(m)); }
SqlizerPtr Like(ColumnMap m) { return std::make_shared<MapCond>(MapOp::kLike, std::move(m)); }
SqlizerPtr NotLike(ColumnMap m) { return std::make_shared<MapCond>(MapOp::kNotLike, std::move(m)); }
SqlizerPtr And(std::vector<SqlizerPtr> parts) { return std::make_shared<Conj>(std::move(parts), " AND ", "(1=1)"); }
SqlizerPtr Or(std::vector<SqlizerPtr> parts) { return std::make_shared<Conj>(std::move(parts), " OR ", "(1=0)"); }
SqlizerPtr Sub(const SelectBuilder& select) { return std::make_shared<SelectBuilder>(select); }
SqlizerPtr Exists(SqlizerPtr sub) { return std::make_shared<ExistsExpr>(std::move(sub), false); }
SqlizerPtr NotExists(SqlizerPtr sub) { return std::make_shared<ExistsExpr>(std::move(sub), true); }

Result<Statement> StatementBase::ToSql() const {
  auto r = Render();
  if (!r) return r;
  auto text = format_.ReplacePlaceholders(r->text);
  if (!text) return Fail(text.error());
  r->text = std::move(*text);
  return r;
}

// ---- select

SelectBuilder SelectBuilder::WithFormat(PlaceholderFormat f) const {
  SelectBuilder b = *this;
  b.format_ = f;
  return b;
}
SelectBuilder SelectBuilder::Distinct() const {
  SelectBuilder b = *this;
  b.distinct_ = true;
  return b;
}
SelectBuilder SelectBuilder::Columns(std::vector<std::string> cols) const {
  SelectBuilder b = *this;
  for (auto& c : cols) b.columns_.push_back(Raw(std::move(c), {}));
  return b;
}
SelectBuilder SelectBuilder::Column(SqlizerPtr expr) const {
  SelectBuilder b = *this;
  b.columns_.push_back(std::move(expr));
  return b;
}
SelectBuilder SelectBuilder::From(std::string table) const {
  SelectBuilder b = *this;
  b.from_ = std::move(table);
  b.from_select_ = nullptr;
  return b;
}
SelectBuilder SelectBuilder::FromSelect(const SelectBuilder& sub, std::string alias) const {
  SelectBuilder b = *this;
  b.from_.clear();
  b.from_select_ = std::make_shared<Aliased>(std::make_shared<SelectBuilder>(sub), std::move(alias));
  return b;
}
SelectBuilder SelectBuilder::Join(std::string text, std::vector<Arg> args) const {
  return JoinClause("JOIN " + text, std::move(args));
}
SelectBuilder SelectBuilder::LeftJoin(std::string text, std::vector<Arg> args) const {
  return JoinClause("LEFT JOIN " + text, std::move(args));
}
SelectBuilder SelectBuilder::JoinClause(std::string text, std::vector<Arg> args) const {
  SelectBuilder b = *this;
  b.joins_.push_back(Raw(std::move(text), std::move(args)));
  return b;
}
SelectBuilder SelectBuilder::Where(SqlizerPtr cond) const {
  SelectBuilder b = *this;
  if (cond != nullptr) b.where_.push_back(std::move(cond));
  return b;
}
SelectBuilder SelectBuilder::Where(std::string text, std::vector<Arg> args) const {
  if (text.empty()) return *this;
  return Where(Raw(std::move(text), std::move(args)));
}
SelectBuilder SelectBuilder::GroupBy(std::vector<std::string> cols) const {
  SelectBuilder b = *this;
  for (auto& c : cols) b.group_by_.push_back(std::move(c));
  return b;
}
SelectBuilder SelectBuilder::Having(std::string text, std::vector<Arg> args) const {
  SelectBuilder b = *this;
  b.having_.push_back(Raw(std::move(text), std::move(args)));
  return b;
}
SelectBuilder SelectBuilder::OrderBy(std::vector<std::string> parts) const {
  SelectBuilder b = *this;
  for (auto& p : parts) b.order_by_.push_back(std::move(p));
  return b;
}
SelectBuilder SelectBuilder::Limit(std::uint64_t n) const {
  SelectBuilder b = *this;
  b.limit_ = n;
  return b;
}
SelectBuilder SelectBuilder::RemoveColumns() const {
  SelectBuilder b = *this;
  b.columns_.clear();
  return b;
}
SelectBuilder SelectBuilder::RemoveLimit() const {
  SelectBuilder b = *this;
  b.limit_.reset();
  return b;
}
SelectBuilder SelectBuilder::Offset(std::uint64_t n) const {
  SelectBuilder b = *this;
  b.offset_ = n;
  return b;
}
SelectBuilder SelectBuilder::RemoveOffset() const {
  SelectBuilder b = *this;
  b.offset_.reset();
  return b;
}

Result<Statement> SelectBuilder::ToSqlRaw() const {
  if (columns_.empty()) return Fail(Error("select statements must have at least one result column"));
  Statement out{distinct_ ? "SELECT DISTINCT " : "SELECT ", {}};
  if (auto s = AppendJoined(out, columns_, ", "); !s) return Fail(s.error());
  if (from_select_ != nullptr) {
    out.text += " FROM ";
    if (auto s = AppendPart(out, *from_select_); !s) return Fail(s.error());
  } else if (!from_.empty()) {
    out.text += " FROM " + from_;
  }
  if (!joins_.empty()) {
    out.text += ' ';
    if (auto s = AppendJoined(out, joins_, " "); !s) return Fail(s.error());
  }
  if (!where_.empty()) {
    out.text += " WHERE ";
    if (auto s = AppendJoined(out, where_, " AND "); !s) return Fail(s.error());
  }
  auto list = [&](const char* head, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out.text += head;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.text += ", ";
      out.text += items[i];
    }
  };
  list(" GROUP BY ", group_by_);
  if (!having_.empty()) {
    out.text += " HAVING ";
    if (auto s = AppendJoined(out, having_, " AND "); !s) return Fail(s.error());
  }
  list(" ORDER BY ", order_by_);
  if (limit_) out.text += " LIMIT " + std::to_string(*limit_);
  if (offset_) out.text += " OFFSET " + std::to_string(*offset_);
  return out;
}

// ---- insert

InsertBuilder InsertBuilder::Into(std::string table) const {
  InsertBuilder b = *this;
  b.table_ = std::move(table);
  return b;
}
InsertBuilder InsertBuilder::Columns(std::vector<std::string> cols) const {
  InsertBuilder b = *this;
  for (auto& c : cols) b.columns_.push_back(std::move(c));
  return b;
}
InsertBuilder InsertBuilder::Values(std::vector<Arg> row) const {
  InsertBuilder b = *this;
  b.rows_.push_back(std::move(row));
  return b;
}

Result<Statement> InsertBuilder::Render() const {
  if (table_.empty()) return Fail(Error("insert statements must specify a table"));
  if (rows_.empty()) return Fail(Error("insert statements must have at least one set of values"));
  Statement out{"INSERT INTO " + table_ + " ", {}};
  if (!columns_.empty()) {
    out.text += '(';
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (i > 0) out.text += ',';
      out.text += columns_[i];
    }
    out.text += ") ";
  }
  out.text += "VALUES ";
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (!columns_.empty() && rows_[r].size() != columns_.size()) {
      return Fail(Error("insert statements must have as many values as columns"));
    }
    out.text += r == 0 ? "(" : ",(";
    for (std::size_t i = 0; i < rows_[r].size(); ++i) {
      if (i > 0) out.text += ',';
      if (auto s = AppendArg(out, rows_[r][i]); !s) return Fail(s.error());
    }
    out.text += ')';
  }
  return out;
}

// ---- update

UpdateBuilder UpdateBuilder::Table(std::string table) const {
  UpdateBuilder b = *this;
  b.table_ = std::move(table);
  return b;
}
UpdateBuilder UpdateBuilder::Set(std::string column, Arg value) const {
  UpdateBuilder b = *this;
  b.sets_.emplace_back(std::move(column), std::move(value));
  return b;
}
UpdateBuilder UpdateBuilder::SetMap(const ColumnMap& m) const {
  UpdateBuilder b = *this;
  for (const auto& [col, v] : m) b.sets_.emplace_back(col, v);
  return b;
}
UpdateBuilder UpdateBuilder::Where(SqlizerPtr cond) const {
  UpdateBuilder b = *this;
  if (cond != nullptr) b.where_.push_back(std::move(cond));
  return b;
}
UpdateBuilder UpdateBuilder::Where(std::string text, std::vector<Arg> args) const {
  if (text.empty()) return *this;
  return Where(Raw(std::move(text), std::move(args)));
}

Result<Statement> UpdateBuilder::Render() const {
  if (table_.empty()) return Fail(Error("update statements must specify a table"));
  if (sets_.empty()) return Fail(Error("update statements must have at least one Set clause"));
  Statement out{"UPDATE " + table_ + " SET ", {}};
  for (std::size_t i = 0; i < sets_.size(); ++i) {
    if (i > 0) out.text += ", ";
    out.text += sets_[i].first + " = ";
    const Arg& v = sets_[i].second;
    // A sub-select is bracketed to stay one term; other expressions are
    // written in place as they stand.
    const SqlizerPtr* e = v.expr();
    bool bracket = e != nullptr && dynamic_cast<const SelectBuilder*>(e->get()) != nullptr;
    if (bracket) out.text += '(';
    if (auto s = AppendArg(out, v); !s) return Fail(s.error());
    if (bracket) out.text += ')';
  }
  if (!where_.empty()) {
    out.text += " WHERE ";
    if (auto s = AppendJoined(out, where_, " AND "); !s) return Fail(s.error());
  }
  return out;
}

// ---- delete

DeleteBuilder DeleteBuilder::From(std::string table) const {
  DeleteBuilder b = *this;
  b.table_ = std::move(table);
  return b;
}
DeleteBuilder DeleteBuilder::Where(SqlizerPtr cond) const {
  DeleteBuilder b = *this;
  if (cond != nullptr) b.where_.push_back(std::move(cond));
  return b;
}
DeleteBuilder DeleteBuilder::Where(std::string text, std::vector<Arg> args) const {
  if (text.empty()) return *this;
  return Where(Raw(std::move(text), std::move(args)));
}

Result<Statement> DeleteBuilder::Render() const {
  if (table_.empty()) return Fail(Error("delete statements must specify a From table"));
  Statement out{"DELETE FROM " + table_, {}};
  if (!where_.empty()) {
    out.text += " WHERE ";
    if (auto s = AppendJoined(out, where_, " AND "); !s) return Fail(s.error());
  }
  return out;
}

}  // namespace zv::platform::sql::builder
