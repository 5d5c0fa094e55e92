// Row records: the form in which every row of the md_ tables travels. A
// record offers its fields to a result row as scan targets and as statement
// arguments, both in its table's column order, and repairs after a scan what
// the drivers deliver in different shapes (flags, empty texts).
//
// Records are plain values owned by the task that made them; the targets of
// Fields point into the record and live as long as it does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metadata/model/dbcommon/entity.h"
#include "platform/core/result.h"
#include "platform/sql/rows.h"
#include "platform/sql/value.h"

namespace zv::metadata::model::records {

using model::dbcommon::DbEntity;
using model::dbcommon::ValueMap;
using platform::sql::Bytes;
using platform::sql::Value;

// A scan target that keeps nothing: the extra trailing columns of a row.
struct Ignored {};

// Where one column of a result row goes, by field kind: int and time, text,
// optional text, optional integer, a flag's raw holder (any value the driver
// delivered; NULL when none), bytes, or nowhere.
using ScanTarget = std::variant<std::int64_t*, std::string*, std::optional<std::string>*,
                                std::optional<std::int64_t>*, Value*, Bytes*, Ignored>;

// A row of a Rows that its reader drops after the scan: texts and bytes
// move into the record instead of being copied. Valid while the Rows lives.
class TakenRow {
 public:
  TakenRow(platform::sql::Rows& rows, std::size_t index) : rows_(&rows), index_(index) {}
  platform::sql::Row view() const { return (*rows_)[index_]; }
  std::size_t size() const { return view().size(); }
  Value& Cell(std::size_t col) const { return rows_->CellToTake(index_, col); }

 private:
  platform::sql::Rows* rows_;
  std::size_t index_;
};

// Every row record.
class Table {
 public:
  virtual ~Table() = default;
  // The scan targets in column order.
  virtual std::vector<ScanTarget> Fields() = 0;
  // Completes the record after a successful scan into Fields.
  virtual void PostScan() = 0;
  // The insert arguments in column order: optional fields absent as NULL,
  // flags as 1 or 0.
  virtual std::vector<Value> Values() const = 0;
  // Values() into `out`, replacing what it held but keeping its storage:
  // a writer of many rows allocates one list, not one per row.
  virtual void ValuesInto(std::vector<Value>& out) const { out = Values(); }
  // Scans `row`, whose last `ignored_columns` columns are dropped, into the
  // fields: ScanRow over Fields(). Records override it with a scan that
  // builds no target list.
  virtual Status ScanFrom(const platform::sql::Row& row, std::size_t ignored_columns);
  // ScanFrom for a row dropped after the scan, which may move its texts and
  // bytes out; ScanFrom unless a record does better.
  virtual Status TakeFrom(const TakenRow& row, std::size_t ignored_columns) {
    return ScanFrom(row.view(), ignored_columns);
  }
};

// A row that belongs to one package.
class PackageSubTable : public Table {
 public:
  virtual std::int64_t PackageIdValue() const = 0;
};

// A row that belongs to one version.
class VersionSubTable : public Table {
 public:
  virtual std::int64_t VersionIdValue() const = 0;
};

// Reads a flag from what a driver delivered: NULL false; an integer or a
// floating value true when not zero; bytes true unless the first byte is
// "0" (empty bytes false); text false.
bool ToBool(const Value& raw);

// Sets every present but empty optional text among `targets` to absent;
// other targets are left alone.
void NormalizeNullStrings(std::span<const ScanTarget> targets);

// Column i -> value i for every column; a value list shorter than the
// column list maps only the columns it covers.
ValueMap ValuesMap(std::span<const Value> values, std::span<const std::string> columns);

// The package description as stored in trimmed_description: absent when
// empty, else at most its first 1024 bytes, cut before a UTF-8 character
// that would not fit whole.
std::optional<std::string> TrimDescription(std::string_view description);

// Scans `row` into `targets`, which must be as many as the row's columns. A
// NULL for a plain int or text fails with the driver-style message naming
// the column; NULL bytes give empty bytes.
Status ScanRow(const platform::sql::Row& row, std::span<const ScanTarget> targets);

// ScanRow's check that `row` has as many columns as there are targets.
Status CheckScanWidth(const platform::sql::Row& row, std::size_t targets);

// Column `col` of `row` into one target, as ScanRow does it.
Error ScanCellError(std::size_t col, std::string_view what);
// The cells of the field's own type are copied straight from the row; the
// rest convert through the row's typed getters.
inline Status ScanCell(const platform::sql::Row& row, std::size_t col, std::int64_t* p) {
  if (col < row.size() && row.At(col).type() == Value::Type::kInt) {
    *p = row.At(col).int_value();
    return Ok();
  }
  auto v = row.Int(col);
  if (!v) return Fail(ScanCellError(col, v.error().Text()));
  if (!*v) return Fail(ScanCellError(col, "converting NULL to int64 is unsupported"));
  *p = **v;
  return Ok();
}
inline Status ScanCell(const platform::sql::Row& row, std::size_t col, std::string* p) {
  if (col < row.size() && row.At(col).type() == Value::Type::kText) {
    *p = row.At(col).text();
    return Ok();
  }
  auto v = row.Text(col);
  if (!v) return Fail(ScanCellError(col, v.error().Text()));
  if (!*v) return Fail(ScanCellError(col, "converting NULL to string is unsupported"));
  *p = std::move(**v);
  return Ok();
}
inline Status ScanCell(const platform::sql::Row& row, std::size_t col, std::optional<std::string>* p) {
  if (col < row.size()) {
    const Value& cell = row.At(col);
    if (cell.type() == Value::Type::kText) {
      *p = cell.text();
      return Ok();
    }
    if (cell.is_null()) {
      p->reset();
      return Ok();
    }
  }
  auto v = row.Text(col);
  if (!v) return Fail(ScanCellError(col, v.error().Text()));
  *p = std::move(*v);
  return Ok();
}
inline Status ScanCell(const platform::sql::Row& row, std::size_t col, std::optional<std::int64_t>* p) {
  if (col < row.size()) {
    const Value& cell = row.At(col);
    if (cell.type() == Value::Type::kInt) {
      *p = cell.int_value();
      return Ok();
    }
    if (cell.is_null()) {
      p->reset();
      return Ok();
    }
  }
  auto v = row.Int(col);
  if (!v) return Fail(ScanCellError(col, v.error().Text()));
  *p = *v;
  return Ok();
}
inline Status ScanCell(const platform::sql::Row& row, std::size_t col, Value* p) {
  *p = row.At(col);
  return Ok();
}
inline Status ScanCell(const platform::sql::Row& row, std::size_t col, Bytes* p) {
  auto v = row.Bytes(col);
  if (!v) return Fail(ScanCellError(col, v.error().Text()));
  p->data = v->value_or(std::string());
  return Ok();
}

inline Status CheckScanWidth(const TakenRow& row, std::size_t targets) { return CheckScanWidth(row.view(), targets); }

// The cell of a field's own kind (and NULL where the field takes it),
// stored without building a Status; false leaves the cell to ScanCell.
// From a taken row's cell (a non-const Value) texts and bytes are moved.
inline bool FastCell(const Value& cell, std::int64_t* p) {
  if (cell.type() != Value::Type::kInt) return false;
  *p = cell.int_value();
  return true;
}
inline bool FastCell(const Value& cell, std::optional<std::int64_t>* p) {
  if (cell.type() == Value::Type::kInt) *p = cell.int_value();
  else if (cell.is_null()) p->reset();
  else return false;
  return true;
}
inline bool FastCell(const Value& cell, Value* p) {
  *p = cell;
  return true;
}
// A text or bytes cell's data: copied from a const cell, moved from a taken
// row's cell.
inline const std::string& DataOf(const Value& cell) {
  return cell.type() == Value::Type::kText ? cell.text() : cell.bytes();
}
inline std::string&& DataOf(Value& cell) {
  return std::move(cell.type() == Value::Type::kText ? cell.text_to_take() : cell.bytes_to_take());
}
template <class V>
bool FastCell(V& cell, std::string* p) {
  if (cell.type() != Value::Type::kText) return false;
  *p = DataOf(cell);
  return true;
}
template <class V>
bool FastCell(V& cell, std::optional<std::string>* p) {
  if (cell.type() == Value::Type::kText) *p = DataOf(cell);
  else if (cell.is_null()) p->reset();
  else return false;
  return true;
}
template <class V>
bool FastCell(V& cell, Bytes* p) {
  if (cell.type() != Value::Type::kBytes) return false;
  p->data = DataOf(cell);
  return true;
}

// The cell and the plain row view of either kind of row.
inline const Value& CellOf(const platform::sql::Row& row, std::size_t col) { return row.At(col); }
inline Value& CellOf(const TakenRow& row, std::size_t col) { return row.Cell(col); }
inline platform::sql::Row ViewOf(const platform::sql::Row& row) { return row; }
inline platform::sql::Row ViewOf(const TakenRow& row) { return row.view(); }

namespace internal {

// Appends each row to `out` as a fresh R from `scan(r, i, ignored)`, then
// PostScan.
template <class R, class Scan>
Status ScanEach(std::size_t rows, int ignored_columns, std::vector<R>& out, Scan scan) {
  if (out.capacity() < out.size() + rows) out.reserve(std::max(out.size() + rows, 2 * out.capacity()));
  auto ignored = static_cast<std::size_t>(std::max(ignored_columns, 0));
  for (std::size_t i = 0; i < rows; ++i) {
    R& r = out.emplace_back();
    if (auto st = scan(r, i, ignored); !st) return st;
    r.R::PostScan();
  }
  return Ok();
}

}  // namespace internal

// Every row of `rows` as a record R: scanned into R's Fields, then PostScan.
// The last `ignored_columns` columns of each row (sort-only columns) are
// dropped. Rows handed over as an rvalue give up their texts and bytes to
// the records instead of being copied.
template <class R>
Result<std::vector<R>> ScanAll(const platform::sql::Rows& rows, int ignored_columns = 0) {
  std::vector<R> out;
  auto st = internal::ScanEach<R>(rows.size(), ignored_columns, out, [&](R& r, std::size_t i, std::size_t ignored) {
    return r.R::ScanFrom(rows[i], ignored);
  });
  if (!st) return Fail(st.error());
  return out;
}
// ScanAll of rows handed over, appended to `out`; on an error `out` holds
// the records read so far, the failed one last.
template <class R>
Status ScanAllInto(platform::sql::Rows&& rows, std::vector<R>& out, int ignored_columns = 0) {
  return internal::ScanEach<R>(rows.size(), ignored_columns, out, [&](R& r, std::size_t i, std::size_t ignored) {
    return r.R::TakeFrom(TakenRow(rows, i), ignored);
  });
}
template <class R>
Result<std::vector<R>> ScanAll(platform::sql::Rows&& rows, int ignored_columns = 0) {
  std::vector<R> out;
  if (auto st = ScanAllInto(std::move(rows), out, ignored_columns); !st) return Fail(st.error());
  return out;
}

}  // namespace zv::metadata::model::records
