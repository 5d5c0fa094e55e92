// The generic select of the searches: a DbQuery (projection, joins, where
// tree or text, sort, paging) rendered in a fixed order and run through the
// database bearer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "metadata/base/db/bearer.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/statements.h"
#include "metadata/model/records/table.h"
#include "platform/containers/flat_map.h"
#include "platform/context/context.h"
#include "platform/sql/builder/builder.h"
#include "platform/sql/builder/dialect.h"

namespace zv::metadata::db::daos {

using base::db::DatabaseBearer;
using base::db::Rows;

struct DbQuery {
  std::string TableName;
  std::vector<std::string> Projection;  // qualified result columns
  // The conditions: a where tree, a text with WhereValues as its arguments,
  // or nothing, which BuildAndExecuteQuery refuses.
  std::variant<std::monostate, WhereClauses, std::string> Where;
  std::vector<Value> WhereValues;
  std::vector<std::string> Joins;  // without the leading keyword
  bool Distinct = false;
  std::int64_t Limit = 0;  // only a value above 0 limits
  std::int64_t Offset = 0;
  QuerySort Sort;  // qualified columns
};

// A select of `columns` from `table` in the "?" placeholder form.
platform::sql::builder::SelectBuilder DefaultStatementBuilder(const DatabaseBearer& bearer,
                                                              const std::vector<std::string>& columns,
                                                              const std::string& table);

// Renders `select`, puts the dialect's placeholders in and runs it through
// the bearer. Rendering errors are returned unchanged; a statement of more
// arguments than the engine takes is not sent (CheckStatementArgs).
Result<Rows> ExecuteQuery(const zv::Context& ctx, DatabaseBearer& bearer,
                          const platform::sql::builder::SelectBuilder& select);

// Runs `query`: SELECT [DISTINCT] projection FROM table, each join as
// "JOIN <join>", the where tree (one condition per logical operator, as
// GroupCondition renders it) or text, the
// sort (ascending columns when there are any, else descending), then the
// dialect's paging with `added_sort_columns` sort-only columns at the end
// of the projection. Sort columns must be table.column names of letters,
// digits and "_" (an InvalidClauseError otherwise); nothing runs on an error.
Result<Rows> BuildAndExecuteQuery(const zv::Context& ctx, DatabaseBearer& bearer, const DbQuery& query,
                                  int added_sort_columns);

// The where tree as conditions, one per logical operator, in that order.
Result<std::vector<platform::sql::builder::SqlizerPtr>> WhereConditions(Dialect dialect, const WhereClauses& where);

// Appends to the projection each sort column not starting with `prefix`
// (ascending, then descending), drops repeated columns, and returns how many
// columns the projection gained.
int AppendSortColumnsToProjectionColumns(DbQuery& query, const std::string& prefix);

// The joins and the where part of `query` as the debug lines of the
// searches show them.
std::string DescribeJoins(const DbQuery& query);
std::string DescribeWhere(const DbQuery& query);

// `destinations` with `count` more that keep nothing.
std::vector<model::records::ScanTarget> PadFieldsWithIgnoredPlaceholders(int count,
                                                                 std::vector<model::records::ScanTarget> destinations);

// The texts of one kind of lookup by a list of ids, by shape: the dialect,
// the table, the id column and the number of ids. A shape's text is built
// once and shared by every later lookup of that shape; at most kMaxShapes
// are kept, others are built for each call.
//
// Safe to share between threads.
class ListLookupTexts {
 public:
  static constexpr std::size_t kMaxShapes = 1024;

  // The text of the shape, from `build` the first time.
  Result<std::shared_ptr<const std::string>> Get(Dialect dialect, std::string_view table, std::string_view column,
                                                 std::size_t count, const std::function<Result<std::string>()>& build);

 private:
  struct Shape {
    Dialect dialect;
    std::string table;
    std::string column;
    std::size_t count;
  };
  struct ShapeView {
    Dialect dialect;
    std::string_view table;
    std::string_view column;
    std::size_t count;
  };
  struct Less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::tie(a.count, a.dialect, a.table, a.column) <
             std::tie(b.count, b.dialect, b.table, b.column);
    }
  };
  std::shared_mutex mu_;
  std::map<Shape, std::shared_ptr<const std::string>, Less> texts_;  // guarded by mu_
};

// Statement texts by a shape key that names everything the text depends
// on (the caller composes it). A shape's text is built once and shared by
// every later call of that shape; at most kMaxShapes are kept, others are
// built for each call. A failed build keeps nothing.
//
// Safe to share between threads.
class TextsByShape {
 public:
  static constexpr std::size_t kMaxShapes = 1024;

  // The text of `shape`, from `build` the first time.
  Result<std::shared_ptr<const std::string>> Get(std::string_view shape,
                                                 const std::function<Result<std::string>()>& build);

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> texts_;  // guarded by mu_
};

// The text `select` renders, in the dialect's placeholders, as
// ExecuteQuery(ctx, bearer, select) would run it.
Result<std::string> RenderedText(const DatabaseBearer& bearer, const platform::sql::builder::SelectBuilder& select);

// Reads sub-table rows: each into a fresh row from `new_row`, fixed up, then
// handed to `collect` under its owner's id. The first scan or collect
// failure ends the read and is returned. The rows arrive fully read, so
// there is no result set to close; their texts move into the records.
template <class Sub>
Status CollectSubRows(Rows&& rows, const std::function<Status(std::int64_t, std::unique_ptr<Sub>)>& collect,
                      const std::function<std::unique_ptr<Sub>()>& new_row, std::int64_t (Sub::*owner_id)() const) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto row = new_row();
    if (auto st = row->TakeFrom(model::records::TakenRow(rows, i), 0); !st) return st;
    row->PostScan();
    auto id = ((*row).*owner_id)();
    if (auto st = collect(id, std::move(row)); !st) return st;
  }
  return Ok();
}

// Scans row `i` of `rows` into `r` as its concrete type R does.
template <class R>
Status ScanRecord(Rows& rows, std::size_t i, R& r) {
  if (auto st = r.R::TakeFrom(model::records::TakenRow(rows, i), 0); !st) return st;
  r.R::PostScan();
  return Ok();
}

// CollectSubRows straight into `out` under each record's owner id, for
// records of one concrete type: the owner's cell (column `owner_col`, an
// integer) is read first so that the record is scanned in its final place,
// with no record made and moved per row. A row whose owner cell is not a
// plain integer takes the general way (scan, then file). Rows mostly come
// in owner order, so the place of the owner is looked for at the end first.
template <class R>
Status CollectSubRowsByOwner(Rows&& rows, std::map<std::int64_t, std::vector<R>>& out, std::size_t owner_col,
                             std::int64_t (R::*owner_id)() const) {
  auto place = [&out](std::int64_t id) -> std::vector<R>& {
    if (out.empty() || std::prev(out.end())->first < id) return out.emplace_hint(out.end(), id, std::vector<R>())->second;
    return out[id];
  };
  const std::size_t width = rows.columns().size();
  std::vector<R>* last = nullptr;
  std::int64_t last_id = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& cell = rows[i].At(owner_col < width ? owner_col : 0);
    if (owner_col >= width || cell.type() != Value::Type::kInt) {
      R r;
      if (auto st = ScanRecord(rows, i, r); !st) return st;
      auto id = (r.*owner_id)();
      place(id).push_back(std::move(r));
      last = nullptr;
      continue;
    }
    const std::int64_t id = cell.int_value();
    if (last == nullptr || id != last_id) {
      last = &place(id);
      last_id = id;
    }
    if (auto st = ScanRecord(rows, i, last->emplace_back()); !st) return st;
  }
  return Ok();
}

// Every row as a record R filed in `out` under its id (column `id_col`,
// the record's `id` member), a later row of the same id replacing the
// earlier one; as ScanAll then insert_or_assign, but each record is scanned
// in its place in the map. A row whose id cell is not a plain integer takes
// the general way.
template <class R>
Status ScanRowsById(Rows&& rows, std::map<std::int64_t, R>& out, std::size_t id_col, std::int64_t R::*id) {
  const std::size_t width = rows.columns().size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& cell = rows[i].At(id_col < width ? id_col : 0);
    if (id_col >= width || cell.type() != Value::Type::kInt) {
      R r;
      if (auto st = ScanRecord(rows, i, r); !st) return st;
      auto key = r.*id;
      out.insert_or_assign(key, std::move(r));
      continue;
    }
    const std::int64_t key = cell.int_value();
    // Ids mostly come in order: the end is tried first.
    auto hint = out.empty() || std::prev(out.end())->first < key ? out.end() : out.lower_bound(key);
    if (hint != out.end() && hint->first == key) hint->second = R();  // a repeated id: the later row wins
    if (auto st = ScanRecord(rows, i, out.try_emplace(hint, key)->second); !st) return st;
  }
  return Ok();
}

namespace internal {

// What the sinks below share: the row being read as a one-row Rows, for the
// rows whose cells a record does not take straight.
class RowsAsCells {
 public:
  void SetColumns(const std::shared_ptr<const std::vector<std::string>>& columns) { columns_ = columns; }

  // The row as a one-row Rows, scanned into `r` as ScanRecord scans it.
  template <class R>
  Status ScanAsRows(std::span<const platform::sql::CellView> cells, R& r) {
    if (!columns_) columns_ = std::make_shared<const std::vector<std::string>>(cells.size());
    platform::sql::Rows one(columns_);
    for (const auto& c : cells) one.Append(c.ToValue());
    return ScanRecord(one, 0, r);
  }

  // Scans `cells` into `r`: straight from the cells when each is of its
  // field's kind, else as a Rows row; then PostScan as ScanRecord does.
  template <class R>
  Status Scan(std::span<const platform::sql::CellView> cells, R& r) {
    if (r.TakeCells(cells)) {
      r.R::PostScan();
      return Ok();
    }
    return ScanAsRows(cells, r);
  }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
};

}  // namespace internal

// ScanRowsById for the rows of a query as they are read, filed in a FlatMap:
// each record is scanned straight from the driver's cells into its entry, no
// Rows in between; a row of other cell kinds is scanned as a Rows row, so
// the records and the first error are those ScanRowsById gives. The entries
// are appended in the order the rows come and sorted in when the sink ends
// (a later row of an id replacing the earlier one), for the one sort that
// rows of no order need; rows in id order need none. status() is the first
// failure; later rows are then skipped. The query reads the records of
// `ids` only, which no other query files into the same `out`: a statement
// started over drops what it appended and reads it again. `out` is whole
// again once the sink is gone.
template <class R>
class RowsByIdSink final : public platform::sql::RowSink {
 public:
  using Map = platform::containers::FlatMap<std::int64_t, R>;

  RowsByIdSink(Map& out, std::span<const std::int64_t> ids, std::size_t id_col, std::int64_t R::*id)
      : into_(out), id_col_(id_col), id_(id) {
    into_.Reserve(ids.size());  // one row at most for each id
  }

  void Start(const std::shared_ptr<const std::vector<std::string>>& columns) override {
    if (started_) into_.Discard();
    started_ = true;
    status_ = Ok();
    scan_.SetColumns(columns);
  }

  void Row(std::span<const platform::sql::CellView> cells) override {
    if (!status_) return;
    const std::size_t width = cells.size();
    const platform::sql::CellView& cell = cells[id_col_ < width ? id_col_ : 0];
    if (id_col_ >= width || cell.type != Value::Type::kInt) {
      R r;
      if (status_ = scan_.ScanAsRows(cells, r); !status_) return;
      auto key = r.*id_;
      into_.Append(key, std::move(r));
      return;
    }
    // status_ is Ok here: only a failure is stored.
    if (auto st = scan_.Scan(cells, into_.Append(cell.int_value)); !st) status_ = std::move(st);
  }

  const Status& status() const { return status_; }

 private:
  typename Map::Appender into_;
  std::size_t id_col_;
  std::int64_t R::*id_;
  internal::RowsAsCells scan_;
  bool started_ = false;
  Status status_ = Ok();
};

// ScanAllInto for the rows of a query as they are read: each row becomes a
// record appended to `out`, scanned straight from the driver's cells, or as
// a Rows row where the cells are of other kinds; the records and the first
// error are those ScanAllInto gives (on an error `out` ends with the failed
// record; later rows are skipped). A statement started over drops what it
// appended before.
template <class R>
class RowsIntoSink final : public platform::sql::RowSink {
 public:
  explicit RowsIntoSink(std::vector<R>& out) : out_(out), first_(out.size()) {}

  void Start(const std::shared_ptr<const std::vector<std::string>>& columns) override {
    while (out_.size() > first_) out_.pop_back();
    status_ = Ok();
    scan_.SetColumns(columns);
  }

  // Room as ScanAllInto makes it: for the rows to come, at least doubling.
  void Expect(std::size_t rows) override {
    if (out_.capacity() < out_.size() + rows) out_.reserve(std::max(out_.size() + rows, 2 * out_.capacity()));
  }

  void Row(std::span<const platform::sql::CellView> cells) override {
    if (status_) status_ = scan_.Scan(cells, out_.emplace_back());
  }

  const Status& status() const { return status_; }

 private:
  std::vector<R>& out_;
  std::size_t first_;
  internal::RowsAsCells scan_;
  Status status_ = Ok();
};

// ScanAllInto(ExecuteQuery(...), out) through a RowsIntoSink: the same
// records and errors, without the Rows in between.
template <class R>
Status QueryAllInto(const zv::Context& ctx, DatabaseBearer& bearer, std::string_view text,
                    std::span<const Value> args, std::vector<R>& out) {
  RowsIntoSink<R> sink(out);
  if (auto read = bearer.ExecuteQueryInto(ctx, text, args, sink); !read) return read;
  return sink.status();
}

// QueryAllInto of `select` rendered as ExecuteQuery(ctx, bearer, select)
// renders it; rendering errors are returned unchanged.
template <class R>
Status QueryAllInto(const zv::Context& ctx, DatabaseBearer& bearer,
                    const platform::sql::builder::SelectBuilder& select, std::vector<R>& out) {
  auto st = select.ToSql();
  if (!st) return Fail(st.error());
  if (auto fits = CheckStatementArgs(bearer.DbType(), st->args.size()); !fits) return fits;
  auto text = platform::sql::builder::NormalizeQuestionMarkQueryForDatabaseType(bearer.DbType(), st->text);
  if (!text) return Fail(text.error());
  return QueryAllInto(ctx, bearer, *text, st->args, out);
}

// SELECT the row's columns FROM `table` WHERE `owner_column` IN (the batch),
// read into rows in the database's order.
template <class Row>
Result<std::vector<Row>> FindRowsByOwners(const zv::Context& ctx, DatabaseBearer& bearer, const std::string& table,
                                          const std::string& owner_column, std::span<const std::int64_t> batch) {
  static ListLookupTexts texts;  // the columns are the row type's: one set of texts per type
  auto text = texts.Get(bearer.DbType(), table, owner_column, batch.size(), [&]() -> Result<std::string> {
    auto stmt =
        bearer.GetStmtBuilder().Select(Row::ColumnList()).From(table).Where(InList(owner_column, batch)).ToSql();
    if (!stmt) return Fail(stmt.error());
    return std::move(stmt->text);
  });
  if (!text) return Fail(text.error());
  std::vector<Value> args;
  args.reserve(batch.size());
  for (auto id : batch) args.emplace_back(static_cast<long long>(id));
  std::vector<Row> out;
  if (auto st = QueryAllInto(ctx, bearer, **text, args, out); !st) return Fail(st.error());
  return out;
}

}  // namespace zv::metadata::db::daos
