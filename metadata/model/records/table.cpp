#include "metadata/model/records/table.h"

#include "platform/format/format.h"

namespace zv::metadata::model::records {
namespace {

constexpr std::size_t kDescriptionLimit = 1024;

}  // namespace

Error ScanCellError(std::size_t col, std::string_view what) {
  return Errorf("sql: Scan error on column index %d: %s", static_cast<std::int64_t>(col), what);
}

Status CheckScanWidth(const platform::sql::Row& row, std::size_t targets) {
  if (row.size() == targets) return Ok();
  return Fail(Errorf("sql: expected %d destination arguments in Scan, not %d", static_cast<std::int64_t>(row.size()),
                     static_cast<std::int64_t>(targets)));
}

Status Table::ScanFrom(const platform::sql::Row& row, std::size_t ignored_columns) {
  auto targets = Fields();
  targets.insert(targets.end(), ignored_columns, ScanTarget(Ignored{}));
  return ScanRow(row, targets);
}

bool ToBool(const Value& raw) {
  switch (raw.type()) {
    case Value::Type::kNull:
      return false;
    case Value::Type::kInt:
      return raw.int_value() != 0;
    case Value::Type::kDouble:
      return raw.double_value() != 0;
    case Value::Type::kBytes:
      return !raw.bytes().empty() && raw.bytes()[0] != '0';
    case Value::Type::kText:
      return false;
  }
  return false;
}

void NormalizeNullStrings(std::span<const ScanTarget> targets) {
  for (const auto& t : targets) {
    if (auto* p = std::get_if<std::optional<std::string>*>(&t)) {
      if (**p && (*p)->value().empty()) (*p)->reset();
    }
  }
}

ValueMap ValuesMap(std::span<const Value> values, std::span<const std::string> columns) {
  ValueMap out;
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) out.insert_or_assign(columns[i], values[i]);
  return out;
}

std::optional<std::string> TrimDescription(std::string_view description) {
  if (description.empty()) return std::nullopt;
  if (description.size() <= kDescriptionLimit) return std::string(description);
  std::size_t cut = kDescriptionLimit;
  // Back off over continuation bytes to the start of the cut character; a
  // split character is refused by PostgreSQL.
  while (cut > 0 && (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80) --cut;
  return std::string(description.substr(0, cut));
}

Status ScanRow(const platform::sql::Row& row, std::span<const ScanTarget> targets) {
  if (auto st = CheckScanWidth(row, targets.size()); !st) return st;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    Status st = std::visit(
        [&](auto p) -> Status {
          if constexpr (std::is_same_v<decltype(p), Ignored>) {
            return Ok();
          } else {
            return ScanCell(row, i, p);
          }
        },
        targets[i]);
    if (!st) return st;
  }
  return Ok();
}

}  // namespace zv::metadata::model::records
