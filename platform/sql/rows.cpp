#include "platform/sql/rows.h"

#include <charconv>
#include <cmath>
#include <new>

#include <fmt/format.h>

namespace zv::platform::sql {

namespace internal {
namespace {

// The storage KeepCells kept on this thread. Plain pointers, so that a Rows
// destroyed late in the thread's exit (another thread-local's, a static's on
// the main thread) finds nothing kept instead of a destroyed vector.
thread_local std::vector<Value>* t_kept = nullptr;
thread_local bool t_ended = false;

struct KeptOwner {
  ~KeptOwner() {
    delete t_kept;
    t_kept = nullptr;
    t_ended = true;
  }
};

// This thread's kept storage, or null once the thread is ending.
std::vector<Value>* KeptCells() {
  if (t_kept == nullptr && !t_ended) {
    thread_local KeptOwner owner;  // frees it when the thread ends
    t_kept = new (std::nothrow) std::vector<Value>();
  }
  return t_kept;
}

}  // namespace

void ReserveCells(std::vector<Value>& cells, std::size_t n) {
  std::vector<Value>* kept = KeptCells();
  if (kept != nullptr && cells.empty() && kept->capacity() >= n) {
    cells.swap(*kept);
    return;
  }
  cells.reserve(n);
}

void KeepCells(std::vector<Value>& cells) noexcept {
  cells.clear();
  if (cells.capacity() > kKeptCellBytes / sizeof(Value)) return;
  std::vector<Value>* kept = t_kept != nullptr ? t_kept : (t_ended ? nullptr : KeptCells());
  if (kept != nullptr && cells.capacity() > kept->capacity()) kept->swap(cells);
}

}  // namespace internal

Result<const Value*> Row::Cell(std::size_t col) const {
  if (col >= size()) {
    return Fail(Error(fmt::format("sql: column {} out of range ({} columns)", col, size()), ErrorKind::kInvalidArgument));
  }
  return &At(col);
}

namespace {

// The whole of `s` as a number, or nullopt.
template <class T>
std::optional<T> ParseWhole(const std::string& s) {
  T out{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

// NULL as nullopt, otherwise what `convert` makes of the cell, or an error
// naming what was wanted.
template <class T, class Convert>
Result<std::optional<T>> Typed(Result<const Value*> cell, std::size_t col, std::string_view want, Convert convert) {
  if (!cell) return Fail(cell.error());
  const Value& v = **cell;
  if (v.is_null()) return std::optional<T>();
  if (std::optional<T> out = convert(v)) return out;
  return Fail(Error(fmt::format("sql: column {} does not convert to {}", col, want), ErrorKind::kInvalidArgument));
}

}  // namespace

Result<std::optional<std::int64_t>> Row::IntSlow(std::size_t col) const {
  return Typed<std::int64_t>(Cell(col), col, "an integer", [](const Value& v) -> std::optional<std::int64_t> {
    switch (v.type()) {
      case Value::Type::kInt:
        return v.int_value();
      case Value::Type::kDouble: {
        double d = v.double_value();
        // 2^63 itself does not fit.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          return static_cast<std::int64_t>(d);
        }
        return std::nullopt;
      }
      case Value::Type::kText:
        return ParseWhole<std::int64_t>(v.text());
      default:
        return std::nullopt;
    }
  });
}

Result<std::optional<double>> Row::DoubleSlow(std::size_t col) const {
  return Typed<double>(Cell(col), col, "a double", [](const Value& v) -> std::optional<double> {
    switch (v.type()) {
      case Value::Type::kInt:
        return static_cast<double>(v.int_value());
      case Value::Type::kDouble:
        return v.double_value();
      case Value::Type::kText:
        return ParseWhole<double>(v.text());
      default:
        return std::nullopt;
    }
  });
}

Result<std::optional<std::string>> Row::TextSlow(std::size_t col) const {
  return Typed<std::string>(Cell(col), col, "text", [](const Value& v) -> std::optional<std::string> {
    switch (v.type()) {
      case Value::Type::kInt:
        return std::to_string(v.int_value());
      case Value::Type::kDouble:
        return fmt::format("{}", v.double_value());
      case Value::Type::kText:
        return v.text();
      case Value::Type::kBytes:
        return v.bytes();
      default:
        return std::nullopt;
    }
  });
}

Result<std::optional<std::string>> Row::BytesSlow(std::size_t col) const {
  return Typed<std::string>(Cell(col), col, "bytes", [](const Value& v) -> std::optional<std::string> {
    if (v.type() == Value::Type::kText) return v.text();
    if (v.type() == Value::Type::kBytes) return v.bytes();
    return std::nullopt;
  });
}

void FeedRows(const Rows& rows, RowSink& sink) {
  sink.Start(rows.shared_columns());
  sink.Expect(rows.size());
  std::vector<CellView> cells(rows.columns().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = CellView::Of(rows[i].At(c));
    sink.Row(cells);
  }
}

Status FeedRows(const Result<Rows>& rows, RowSink& sink) {
  if (!rows) return Fail(rows.error());
  FeedRows(*rows, sink);
  return Ok();
}

}  // namespace zv::platform::sql
