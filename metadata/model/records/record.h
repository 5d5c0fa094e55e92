// The machinery the row records are written with: a record lists its
// columns once, as field name and member, and Fields, Values, PostScan and
// the column list all follow from that one table.
//
// Private to the models library and the records it defines.
#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metadata/model/dbcommon/columns.h"
#include "metadata/model/records/table.h"

namespace zv::metadata::model::records::internal {

// A flag: the boolean and its raw holder, which is no column.
template <class R>
struct Flag {
  bool R::*value;
  Value R::*raw;
  std::string_view raw_name;
};

template <class R>
using Member = std::variant<std::int64_t R::*, std::string R::*, std::optional<std::string> R::*,
                            std::optional<std::int64_t> R::*, Flag<R>, Bytes R::*>;

// One column: the field's name (the column name follows from it) and where
// the field lives.
template <class R>
struct Column {
  std::string_view field;
  Member<R> member;
};

// The columns of a base record as columns of a record derived from it.
template <class D, class B>
std::vector<Column<D>> Widen(std::span<const Column<B>> cols) {
  std::vector<Column<D>> out;
  out.reserve(cols.size());
  for (const auto& c : cols) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Flag<B>>) {
            out.push_back({c.field, Flag<D>{m.value, m.raw, m.raw_name}});
          } else {
            out.push_back({c.field, Member<D>(m)});
          }
        },
        c.member);
  }
  return out;
}

// The fields as declared, raw holders marked as no column.
template <class R>
std::vector<model::dbcommon::FieldInfo> FieldInfos(std::span<const Column<R>> cols) {
  std::vector<model::dbcommon::FieldInfo> out;
  for (const auto& c : cols) {
    out.push_back({c.field});
    if (auto* f = std::get_if<Flag<R>>(&c.member)) out.push_back({f->raw_name, "-"});
  }
  return out;
}

template <class R>
std::vector<std::string> ColumnList(std::span<const Column<R>> cols) {
  auto infos = FieldInfos(cols);
  return model::dbcommon::ExtractDbColumns(infos);
}

template <class R>
std::vector<ScanTarget> FieldsOf(R& r, std::span<const Column<R>> cols) {
  std::vector<ScanTarget> out;
  out.reserve(cols.size());
  for (const auto& c : cols) {
    std::visit(
        [&](const auto& m) {
          if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Flag<R>>) {
            out.emplace_back(&(r.*(m.raw)));
          } else {
            out.emplace_back(&(r.*m));
          }
        },
        c.member);
  }
  return out;
}

// The values of `r` appended to `out`, in column order.
template <class R>
void AppendValuesOf(const R& r, std::span<const Column<R>> cols, std::vector<Value>& out) {
  for (const auto& c : cols) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Flag<R>>) {
            out.emplace_back(std::int64_t{r.*(m.value) ? 1 : 0});
          } else if constexpr (std::is_same_v<M, std::int64_t R::*>) {
            out.emplace_back(static_cast<long long>(r.*m));
          } else if constexpr (std::is_same_v<M, std::string R::*>) {
            out.emplace_back(r.*m);
          } else if constexpr (std::is_same_v<M, std::optional<std::string> R::*>) {
            // Two branches, not a conditional: GCC 12 takes the temporary of
            // a conditional for uninitialised once this is inlined.
            if (r.*m) out.emplace_back(*(r.*m));
            else out.emplace_back();
          } else if constexpr (std::is_same_v<M, std::optional<std::int64_t> R::*>) {
            if (r.*m) out.emplace_back(static_cast<long long>(*(r.*m)));
            else out.emplace_back();
          } else {
            out.emplace_back(r.*m);
          }
        },
        c.member);
  }
}

template <class R>
std::vector<Value> ValuesOf(const R& r, std::span<const Column<R>> cols) {
  std::vector<Value> out;
  out.reserve(cols.size());
  AppendValuesOf(r, cols, out);
  return out;
}

// ScanRow over FieldsOf(r, cols) and `ignored` dropped columns, without
// building the target list; `row` is a Row or a TakenRow. Cells of the
// field's own kind are stored directly, the rest go through ScanCell.
template <class R, class Source>
Status ScanOf(R& r, std::span<const Column<R>> cols, const Source& row, std::size_t ignored) {
  if (auto st = CheckScanWidth(row, cols.size() + ignored); !st) return st;
  Status failed = Ok();
  for (std::size_t i = 0; i < cols.size(); ++i) {
    bool ok = std::visit(
        [&](const auto& m) -> bool {
          auto* target = [&] {
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, Flag<R>>) return &(r.*(m.raw));
            else return &(r.*m);
          }();
          if (FastCell(CellOf(row, i), target)) return true;
          failed = ScanCell(ViewOf(row), i, target);
          return failed.has_value();
        },
        cols[i].member);
    if (!ok) return failed;
  }
  return Ok();
}

// `to` made a copy of `data`, which lies outside it: cheaper than assign,
// which allows for overlap, and than resize, which first fills with zeros.
// The size handed to the writer is not used: libstdc++ 12 passes the grown
// capacity there when the string had to grow, not the size asked for.
// Texts of up to 16 bytes, most of a row's, are copied inline as two
// overlapping words (each read within `data`), not by a library call.
inline void Assign(std::string& to, std::string_view data) {
  const std::size_t size = data.size();
  to.resize_and_overwrite(size, [data, size](char* p, std::size_t) {
    const char* d = data.data();
    if (size >= 8 && size <= 16) {
      std::memcpy(p, d, 8);
      std::memcpy(p + size - 8, d + size - 8, 8);
    } else if (size >= 4 && size < 8) {
      std::memcpy(p, d, 4);
      std::memcpy(p + size - 4, d + size - 4, 4);
    } else if (size > 16) {
      std::memcpy(p, d, size);
    } else {
      for (std::size_t i = 0; i < size; ++i) p[i] = d[i];
    }
    return size;
  });
}

// ScanOf over the cells of a row being read, for cells each of its field's
// own kind (and NULL where the field takes it), stored as FastCell stores
// them; false, with the record part written, for any other row, which is
// then left to ScanOf over the row as a Rows. Flattened: left to itself
// GCC may keep the text copies of Assign out of line, a call per cell,
// depending on what else the calling file instantiates.
template <class R>
[[gnu::flatten]] bool ScanCellsOf(R& r, std::span<const Column<R>> cols, std::span<const platform::sql::CellView> cells) {
  using Type = Value::Type;
  static_assert(std::is_same_v<std::variant_alternative_t<4, Member<R>>, Flag<R>> &&
                std::is_same_v<std::variant_alternative_t<5, Member<R>>, Bytes R::*>);
  if (cells.size() != cols.size()) return false;
  // A switch on the member's kind rather than std::visit: the stores stay
  // inline instead of one call through a table per cell.
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const platform::sql::CellView& c = cells[i];
    const Member<R>& m = cols[i].member;
    switch (m.index()) {
      case 0: {  // std::int64_t
        if (c.type != Type::kInt) return false;
        r.*(*std::get_if<0>(&m)) = c.int_value;
        break;
      }
      case 1: {  // std::string
        if (c.type != Type::kText) return false;
        Assign(r.*(*std::get_if<1>(&m)), c.data);
        break;
      }
      case 2: {  // std::optional<std::string>
        auto& field = r.*(*std::get_if<2>(&m));
        if (c.type == Type::kText) {
          if (field) Assign(*field, c.data);
          else field.emplace(c.data);
        } else if (c.type == Type::kNull) {
          field.reset();
        } else {
          return false;
        }
        break;
      }
      case 3: {  // std::optional<std::int64_t>
        auto& field = r.*(*std::get_if<3>(&m));
        if (c.type == Type::kInt) field = c.int_value;
        else if (c.type == Type::kNull) field.reset();
        else return false;
        break;
      }
      case 4: {  // a flag's raw holder
        Value& raw = r.*(std::get_if<4>(&m)->raw);
        if (c.type == Type::kInt) raw.SetInt(c.int_value);
        else raw = c.ToValue();
        break;
      }
      default: {  // Bytes
        if (c.type != Type::kBytes) return false;
        Assign((r.*(*std::get_if<5>(&m))).data, c.data);
        break;
      }
    }
  }
  return true;
}

// What a scan of R leaves to repair, found once per record type from
// R::Spec(): the flags and the optional texts, each in column order, as
// plain member lists so that a row's repair visits no variant.
template <class R>
struct Repairs {
  std::vector<Flag<R>> flags;
  std::vector<std::optional<std::string> R::*> texts;
};

template <class R>
const Repairs<R>& RepairsOf() {
  static const Repairs<R> kRepairs = [] {
    Repairs<R> out;
    for (const auto& c : R::Spec()) {
      if (const auto* f = std::get_if<Flag<R>>(&c.member)) out.flags.push_back(*f);
      else if (const auto* t = std::get_if<std::optional<std::string> R::*>(&c.member)) out.texts.push_back(*t);
    }
    return out;
  }();
  return kRepairs;
}

// Flags from their raw holders, then empty optional texts to absent.
template <class R>
void PostScanOf(R& r) {
  const Repairs<R>& repairs = RepairsOf<R>();
  for (const auto& f : repairs.flags) {
    const Value& raw = r.*(f.raw);
    // The integer every driver but a few delivers, read inline.
    r.*(f.value) = raw.type() == Value::Type::kInt ? raw.int_value() != 0 : ToBool(raw);
  }
  for (auto m : repairs.texts) {
    auto& text = r.*m;
    if (text && text->empty()) text.reset();
  }
}

// Table's operations for a record R whose columns R::Spec() lists; Base is
// the interface R serves (or the link record a compound extends).
template <class R, class Base>
class Record : public Base {
 public:
  std::vector<ScanTarget> Fields() override { return FieldsOf(self(), R::Spec()); }
  Status ScanFrom(const platform::sql::Row& row, std::size_t ignored_columns) override {
    return ScanOf(self(), R::Spec(), row, ignored_columns);
  }
  Status TakeFrom(const TakenRow& row, std::size_t ignored_columns) override {
    return ScanOf(self(), R::Spec(), row, ignored_columns);
  }
  void PostScan() override { PostScanOf(self()); }
  // ScanCellsOf into this record: true when every cell was of its field's
  // kind, else ScanFrom of the row decides.
  bool TakeCells(std::span<const platform::sql::CellView> cells) { return ScanCellsOf(self(), R::Spec(), cells); }
  std::vector<Value> Values() const override { return ValuesOf(self(), R::Spec()); }
  void ValuesInto(std::vector<Value>& out) const override {
    out.clear();
    out.reserve(R::Spec().size());
    AppendValuesOf(self(), R::Spec(), out);
  }

 private:
  R& self() { return static_cast<R&>(*this); }
  const R& self() const { return static_cast<const R&>(*this); }
};

}  // namespace zv::metadata::model::records::internal
