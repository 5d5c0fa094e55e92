// Rows: the complete result of a query, read from the driver before the call
// returns, so no connection waits on its reader. Cells are Values; the typed
// getters convert where no information is lost and fail otherwise.
//
// Rows is a plain value: movable, copyable, not synchronised. The cell
// storage of a destroyed Rows is kept for the next result built on the same
// thread (one buffer per thread, at most kKeptCellBytes), so that a result of
// a few thousand cells costs no fresh allocation, and no pages returned to
// the system and faulted in again, per query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/sql/value.h"

namespace zv::platform::sql {

class Rows;

namespace internal {
// Cell storage kept per thread for the next Rows, at most this many bytes.
inline constexpr std::size_t kKeptCellBytes = 256 * 1024;
// Leaves `cells` empty with room for `n` cells, using the thread's kept
// storage when it is large enough.
void ReserveCells(std::vector<Value>& cells, std::size_t n);
// Empties `cells` and keeps its storage for this thread's next Rows when it
// is within kKeptCellBytes and larger than what is kept already.
void KeepCells(std::vector<Value>& cells) noexcept;
}  // namespace internal

// A view of one row of a Rows; valid while the Rows lives.
class Row {
 public:
  std::size_t size() const;
  // The raw cell; `col` must be below size().
  const Value& At(std::size_t col) const;
  bool IsNull(std::size_t col) const;

  // Each returns nullopt for NULL, the value when the cell converts without
  // loss (an integer from an integral double or decimal text, text from a
  // number), or an error for a column out of range or a cell that does not.
  // The cell of the asked type is answered inline; conversions and errors
  // take the slow path.
  Result<std::optional<std::int64_t>> Int(std::size_t col) const;
  Result<std::optional<double>> Double(std::size_t col) const;
  Result<std::optional<std::string>> Text(std::size_t col) const;
  // Bytes or text cells as raw bytes.
  Result<std::optional<std::string>> Bytes(std::size_t col) const;

 private:
  friend class Rows;
  Row(const Rows* rows, std::size_t index) : rows_(rows), index_(index) {}
  Result<const Value*> Cell(std::size_t col) const;
  Result<std::optional<std::int64_t>> IntSlow(std::size_t col) const;
  Result<std::optional<double>> DoubleSlow(std::size_t col) const;
  Result<std::optional<std::string>> TextSlow(std::size_t col) const;
  Result<std::optional<std::string>> BytesSlow(std::size_t col) const;
  const Rows* rows_;
  std::size_t index_;
};

class Rows {
 public:
  // No columns and no rows; allocates nothing.
  Rows() = default;
  explicit Rows(std::vector<std::string> columns)
      : Rows(std::make_shared<const std::vector<std::string>>(std::move(columns))) {}
  // Column names shared with the statement that made them.
  explicit Rows(std::shared_ptr<const std::vector<std::string>> columns)
      : columns_(std::move(columns)), width_(columns_ ? columns_->size() : 0) {}
  Rows(const Rows&) = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(const Rows&) = default;
  Rows& operator=(Rows&& o) noexcept {
    if (this != &o) {
      if (cells_.capacity() != 0) internal::KeepCells(cells_);
      columns_ = std::move(o.columns_);
      width_ = o.width_;
      cells_ = std::move(o.cells_);
    }
    return *this;
  }
  ~Rows() {
    if (cells_.capacity() != 0) internal::KeepCells(cells_);
  }

  const std::vector<std::string>& columns() const { return columns_ ? *columns_ : NoColumns(); }
  // The column names as shared with the statement; null when there are none.
  const std::shared_ptr<const std::vector<std::string>>& shared_columns() const { return columns_; }
  std::size_t size() const { return width_ == 0 ? 0 : cells_.size() / width_; }
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t row) const { return Row(this, row); }
  // The cell at `col` of row `row` for a reader that moves its text or
  // bytes out instead of copying them; what stays behind is only fit to be
  // dropped. `row` and `col` must be in range.
  Value& CellToTake(std::size_t row, std::size_t col) { return cells_[row * width_ + col]; }

  // For drivers: appends one cell built from `arg` (a Value or what makes
  // one); rows fill column by column.
  template <class T>
  void Append(T&& arg) {
    cells_.emplace_back(std::forward<T>(arg));
  }
  void Reserve(std::size_t rows) {
    if (rows * width_ > cells_.capacity()) {
      if (cells_.empty()) internal::ReserveCells(cells_, rows * width_);
      else cells_.reserve(rows * width_);
    }
  }

 private:
  friend class Row;
  static const std::vector<std::string>& NoColumns() {
    static const std::vector<std::string> none;
    return none;
  }
  std::shared_ptr<const std::vector<std::string>> columns_;  // null: none
  std::size_t width_ = 0;                                    // columns_->size()
  std::vector<Value> cells_;
};

inline std::size_t Row::size() const { return rows_->width_; }

inline const Value& Row::At(std::size_t col) const { return rows_->cells_[index_ * size() + col]; }

inline bool Row::IsNull(std::size_t col) const { return col >= size() || At(col).is_null(); }

inline Result<std::optional<std::int64_t>> Row::Int(std::size_t col) const {
  if (col < size()) {
    const Value& v = At(col);
    if (v.type() == Value::Type::kInt) return std::optional<std::int64_t>(v.int_value());
    if (v.is_null()) return std::optional<std::int64_t>();
  }
  return IntSlow(col);
}

inline Result<std::optional<double>> Row::Double(std::size_t col) const {
  if (col < size()) {
    const Value& v = At(col);
    if (v.type() == Value::Type::kDouble) return std::optional<double>(v.double_value());
    if (v.is_null()) return std::optional<double>();
  }
  return DoubleSlow(col);
}

inline Result<std::optional<std::string>> Row::Text(std::size_t col) const {
  if (col < size()) {
    const Value& v = At(col);
    if (v.type() == Value::Type::kText) return std::optional<std::string>(v.text());
    if (v.is_null()) return std::optional<std::string>();
  }
  return TextSlow(col);
}

inline Result<std::optional<std::string>> Row::Bytes(std::size_t col) const {
  if (col < size()) {
    const Value& v = At(col);
    if (v.type() == Value::Type::kBytes) return std::optional<std::string>(v.bytes());
    if (v.is_null()) return std::optional<std::string>();
  }
  return BytesSlow(col);
}

// One cell of a row as a driver delivers it to a RowSink: its type as Rows
// would hold it and its value, the text or bytes viewed in the driver's
// buffer (valid only during the sink's call). Only the field of the type
// holds the value; the others may hold anything.
struct CellView {
  Value::Type type = Value::Type::kNull;
  std::int64_t int_value = 0;
  double double_value = 0;
  std::string_view data;  // text or bytes

  // The cell as a Rows holds it.
  Value ToValue() const {
    switch (type) {
      case Value::Type::kInt:
        return Value(static_cast<long long>(int_value));
      case Value::Type::kDouble:
        return Value(double_value);
      case Value::Type::kText:
        return Value(data);
      case Value::Type::kBytes:
        return Value(sql::Bytes{std::string(data)});
      case Value::Type::kNull:
        break;
    }
    return Value();
  }
  static CellView Of(const Value& v) {
    CellView c;
    c.type = v.type();
    switch (c.type) {
      case Value::Type::kInt:
        c.int_value = v.int_value();
        break;
      case Value::Type::kDouble:
        c.double_value = v.double_value();
        break;
      case Value::Type::kText:
        c.data = v.text();
        break;
      case Value::Type::kBytes:
        c.data = v.bytes();
        break;
      case Value::Type::kNull:
        break;
    }
    return c;
  }
};

// Takes a result row by row as the driver reads it, instead of a Rows:
// the same cells, without holding them all. Sinks record their own
// failures; the driver reads on to the end whatever a sink makes of a row.
// A sink runs while the connection (and a transaction's lock) is in use:
// it must not run statements on that connection or its transaction.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Before the first row, with the column names; called again when the
  // statement starts over, and then what came before is to be dropped.
  virtual void Start(const std::shared_ptr<const std::vector<std::string>>& columns) = 0;
  // Right after Start, how many rows are likely to follow: exact where the
  // driver has the whole result, else a guess (the statement's last result);
  // a sink may make room for them. Neither a promise nor a limit.
  virtual void Expect(std::size_t /*rows*/) {}
  // The cells of one row, valid during the call only.
  virtual void Row(std::span<const CellView> cells) = 0;
};

// Hands every row of `rows` to `sink`: Start, then each row in order.
void FeedRows(const Rows& rows, RowSink& sink);
// The result of a query that returned its rows whole, fed to `sink`: the
// rows, or the query's error with nothing fed. For readers that have no
// better way to stream than to read everything first.
Status FeedRows(const Result<Rows>& rows, RowSink& sink);

}  // namespace zv::platform::sql
