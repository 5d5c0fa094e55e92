#include "metadata/db/daos/statements.h"

#include <mutex>
#include <unordered_map>

#include "platform/format/format.h"

namespace zv::metadata::db::daos {
namespace {

namespace b = platform::sql::builder;

// A placeholder's stand-in: the statement is kept as text and runs later
// with the caller's arguments.
const Value kAny = Value("");

// Logs `format` at panic level and makes sure the start-up ends.
template <class... A>
[[noreturn]] void Panic(const zv::Context& ctx, commons::log::Logger& logger, commons::log::FormatText format,
                        const A&... args) {
  logger.Panicfc(ctx, format, args...);
  throw commons::log::Panic(zv::format::Sprintf(format.text, args...));
}

std::vector<b::Arg> Placeholders(std::size_t n) { return std::vector<b::Arg>(n, b::Arg(kAny)); }

// The texts of the finds by column, which the batched reads rebuild for
// every batch: the text depends only on the placeholder format, the table,
// the columns and the number of values, so it is rendered once. Bounded: a
// full cache starts over.
class FindTextCache {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  static std::string Key(b::PlaceholderFormat format, const std::string& table, const std::string& column,
                         const std::vector<std::string>& result_columns, std::size_t values) {
    std::string key;
    key.reserve(64 + table.size() + column.size() + result_columns.size() * 16);
    key += static_cast<char>('0' + static_cast<int>(format.kind()));
    key += '\x1f';
    key += table;
    key += '\x1f';
    key += column;
    key += '\x1f';
    key += std::to_string(values);
    for (const auto& c : result_columns) {
      key += '\x1f';
      key += c;
    }
    return key;
  }

  std::optional<std::string> Find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = texts_.find(key);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }

  void Put(std::string key, const std::string& text) {
    std::lock_guard lock(mu_);
    if (texts_.size() >= kMaxEntries) texts_.clear();
    texts_.emplace(std::move(key), text);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> texts_;  // guarded by mu_
};

FindTextCache& FindTexts() {
  static FindTextCache* cache = new FindTextCache();  // never destroyed: used until exit
  return *cache;
}

}  // namespace

std::string BuildInsertStatement(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                                 const std::string& table, const std::vector<std::string>& columns) {
  auto st = bearer.GetStmtBuilder().Insert(table).Columns(columns).Values(Placeholders(columns.size())).ToSql();
  if (!st) Panic(ctx, logger, "Failed to build insert query for %s dao with error: %+v", table, st.error());
  return st->text;
}

std::string BuildFindColumnEq(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                              const std::string& table, const std::string& column,
                              const std::vector<std::string>& result_columns) {
  auto st = bearer.GetStmtBuilder().Select(result_columns).From(table).Where(b::Eq({{column, kAny}})).ToSql();
  if (!st) Panic(ctx, logger, "Failed to build select by name query for %s dao with error: %+v", table, st.error());
  return st->text;
}

std::string BuildFindColumnLike(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                                const std::string& table, const std::string& column,
                                const std::vector<std::string>& result_columns) {
  auto st = bearer.GetStmtBuilder().Select(result_columns).From(table).Where(b::Like({{column, kAny}})).ToSql();
  if (!st) {
    Panic(ctx, logger, "Failed to build select like by name query for %s dao with error: %+v", table, st.error());
  }
  return st->text;
}

std::string BuildSelectEqualsAndLikePrefix(const zv::Context& ctx, const DatabaseBearer& bearer,
                                           commons::log::Logger& logger, const std::vector<std::string>& result_columns,
                                           const std::string& table, const std::vector<std::string>& equal_columns,
                                           const std::string& or_equal_column, const std::string& like_column) {
  std::vector<b::SqlizerPtr> parts;
  for (const auto& c : equal_columns) parts.push_back(b::Eq({{c, kAny}}));
  parts.push_back(b::Or({b::Eq({{or_equal_column, kAny}}), b::Like({{like_column, kAny}})}));
  auto st = bearer.GetStmtBuilder().Select(result_columns).From(table).Where(b::And(std::move(parts))).ToSql();
  if (!st) {
    Panic(ctx, logger, "Failed to build 'select '%v' from '%v' where '%v' =? and '%v' like ?' with error: %+v",
          result_columns, table, equal_columns, like_column, st.error());
  }
  return st->text;
}

std::string BuildCount(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                       const std::string& table, const std::string& column) {
  auto st = bearer.GetStmtBuilder().Select({"COUNT(" + table + "." + column + ")"}).From(table).ToSql();
  if (!st) Panic(ctx, logger, "Failed to build 'count(%v) from %v with error: %+v", column, table, st.error());
  return st->text;
}

std::string MustBuildFindByColumn(const zv::Context& ctx, const DatabaseBearer& bearer, commons::log::Logger& logger,
                                  const std::string& table, const std::string& column,
                                  const std::vector<std::string>& result_columns, const std::vector<Value>& values) {
  auto text = BuildFindByColumn(bearer, table, column, result_columns, values);
  if (!text) {
    Panic(ctx, logger, "Failed to build SELECT query for table '%v' with columns '%v' by column '%v'", table,
          result_columns, column);
  }
  return *text;
}

namespace {

// The find by `column` for `count` values, from the cache, else rendered
// with `values()` (called only then) and cached.
template <class Values>
Result<std::string> FindByColumnText(const DatabaseBearer& bearer, const std::string& table, const std::string& column,
                                     const std::vector<std::string>& result_columns, std::size_t count,
                                     Values values) {
  auto builder = bearer.GetStmtBuilder();
  std::size_t n = count >= 2 ? count : 1;
  auto key = FindTextCache::Key(builder.format(), table, column, result_columns, n);
  if (auto text = FindTexts().Find(key)) return std::move(*text);
  b::Arg arg = count >= 2 ? b::Arg(values()) : b::Arg(kAny);
  auto st = builder.Select(result_columns).From(table).Where(b::Eq({{column, arg}})).ToSql();
  if (!st) return Fail(st.error());
  FindTexts().Put(std::move(key), st->text);
  return st->text;
}

}  // namespace

Result<std::string> BuildFindByColumn(const DatabaseBearer& bearer, const std::string& table,
                                      const std::string& column, const std::vector<std::string>& result_columns,
                                      const std::vector<Value>& values) {
  return FindByColumnText(bearer, table, column, result_columns, values.size(), [&] { return values; });
}

Result<std::string> BuildFindById(const DatabaseBearer& bearer, const std::string& table,
                                  const std::vector<std::string>& result_columns, const std::vector<std::int64_t>& ids) {
  static const std::string kId = "id";
  // Ids become values only when the text is rendered: a cached one needs their number alone.
  return FindByColumnText(bearer, table, kId, result_columns, ids.size(),
                          [&] { return std::vector<Value>(ids.begin(), ids.end()); });
}

namespace {

Result<b::Statement> Update(const DatabaseBearer& bearer, const std::string& table, Value id,
                            const ColumnMap& values) {
  return bearer.GetStmtBuilder().Update(table).SetMap(values).Where(b::Eq({{"id", std::move(id)}})).ToSql();
}

}  // namespace

Result<b::Statement> BuildUpdateStatement(const DatabaseBearer& bearer, const std::string& table, std::int64_t id,
                                          const ColumnMap& values) {
  return Update(bearer, table, Value(static_cast<long long>(id)), values);
}

Result<b::Statement> BuildUpdateStatementWithStringId(const DatabaseBearer& bearer, const std::string& table,
                                                      const std::string& id, const ColumnMap& values) {
  return Update(bearer, table, Value(id), values);
}

ColumnMap ToColumnMap(const model::dbcommon::ValueMap& values) {
  ColumnMap out;
  for (const auto& [k, v] : values) out.emplace(k, b::Arg(v));
  return out;
}

Result<std::string> BuildDeleteStatement(const DatabaseBearer& bearer, const std::string& table,
                                         const std::string& column, const std::vector<std::int64_t>& ids) {
  std::vector<Value> values(ids.begin(), ids.end());
  auto st = bearer.GetStmtBuilder().Delete(table).Where(b::Eq({{column, values}})).ToSql();
  if (!st) return Fail(st.error());
  return st->text;
}

std::vector<std::string> QualifiedColumns(const std::string& table, const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const auto& c : columns) out.push_back(table + "." + c);
  return out;
}

std::vector<std::string> ManyRelationCompoundColumns(const std::string& link_table, const std::string& entity_table,
                                                     const std::string& entity_join_column,
                                                     const std::vector<std::string>& link_columns,
                                                     const std::vector<std::string>& entity_columns) {
  std::vector<std::string> out = QualifiedColumns(link_table, link_columns);
  out.reserve(link_columns.size() + entity_columns.size());
  for (const auto& c : entity_columns) {
    if (c != "id" && c != entity_join_column) out.push_back(entity_table + "." + c);
  }
  return out;
}

SelectBuilder ManyRelationJoinStatement(const StatementBuilder& builder, const std::string& link_table,
                                        const std::string& entity_table, const std::string& entity_join_column,
                                        const std::string& link_join_column,
                                        const std::vector<std::string>& link_columns,
                                        const std::vector<std::string>& entity_columns) {
  return builder
      .Select(ManyRelationCompoundColumns(link_table, entity_table, entity_join_column, link_columns, entity_columns))
      .From(link_table)
      .Join(entity_table + " on " + entity_table + "." + entity_join_column + " = " + link_table + "." +
            link_join_column);
}

platform::sql::builder::SqlizerPtr InList(const std::string& column, std::span<const std::int64_t> ids) {
  std::string text = column + " IN (";
  std::vector<platform::sql::builder::Arg> args;
  args.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += i ? ",?" : "?";
    args.emplace_back(Value(static_cast<long long>(ids[i])));
  }
  return platform::sql::builder::Expr(text + ")", std::move(args));
}

}  // namespace zv::metadata::db::daos
