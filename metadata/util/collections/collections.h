// Small list and map helpers shared by the data access objects and storage
// services: duplicates removed, map keys listed, a record's field names
// listed, names zipped with values.
//
// Stateless functions over values the caller owns; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::metadata::util::collections {

// One field of a record as declared: its name and the two tags a field may
// carry. C++ has no reflection, so each record lists its fields in a table of
// these, in declaration order.
struct FieldInfo {
  std::string_view name;
  // The column mapping: "-" marks a field that is no column.
  std::string_view db = {};
  // "internal" marks a field that merge patches may not name.
  std::string_view schema = {};
};

// The first occurrence of every text, in order of first occurrence; a list
// of fewer than two elements comes back unchanged.
std::vector<std::string> Distinct(std::vector<std::string> values);
std::vector<std::int64_t> DistinctInt64(std::vector<std::int64_t> values);

// The lists concatenated in order, then Distinct; absent for no lists at all.
std::optional<std::vector<std::string>> ConcatDistinct(std::span<const std::vector<std::string>> lists);

// The keys of `m` in the map's order; absent for an absent map.
template <class V>
std::optional<std::vector<std::string>> Keys(const std::optional<std::map<std::string, V>>& m) {
  if (!m) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(m->size());
  for (const auto& [k, v] : *m) out.push_back(k);
  return out;
}
template <class V>
std::vector<std::string> Keys(const std::map<std::string, V>& m) {
  return *Keys(std::optional<std::map<std::string, V>>(m));
}

// The field names as declared, less those whose schema tag is exactly
// "internal".
std::vector<std::string> ExtractColumns(std::span<const FieldInfo> fields);

// Name i -> value i for every name; `values` must hold at least as many
// entries as `names` (checked: a shorter list maps only what it has).
template <class V>
std::map<std::string, V> ToMap(std::span<const V> values, std::span<const std::string> names) {
  std::map<std::string, V> out;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) out.insert_or_assign(names[i], values[i]);
  return out;
}

}  // namespace zv::metadata::util::collections
