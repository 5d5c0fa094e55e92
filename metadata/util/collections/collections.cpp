#include "metadata/util/collections/collections.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

namespace zv::metadata::util::collections {
namespace {

template <class T>
std::vector<T> DistinctOf(std::vector<T> values) {
  if (values.size() < 2) return values;
  std::unordered_set<T> seen;
  std::vector<T> out;
  out.reserve(values.size());
  for (auto& v : values) {
    if (seen.insert(v).second) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::vector<std::string> Distinct(std::vector<std::string> values) { return DistinctOf(std::move(values)); }

std::vector<std::int64_t> DistinctInt64(std::vector<std::int64_t> values) {
  if (values.size() < 2) return values;
  // Id lists rarely repeat: a sorted copy tells so without a hash set, and
  // an ascending list needs no copy at all.
  if (std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) == values.end()) return values;
  std::vector<std::int64_t> sorted(values);
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return values;
  return DistinctOf(std::move(values));
}

std::optional<std::vector<std::string>> ConcatDistinct(std::span<const std::vector<std::string>> lists) {
  if (lists.empty()) return std::nullopt;
  std::vector<std::string> all;
  for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
  return Distinct(std::move(all));
}

std::vector<std::string> ExtractColumns(std::span<const FieldInfo> fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (f.schema != "internal") out.emplace_back(f.name);
  }
  return out;
}

}  // namespace zv::metadata::util::collections
