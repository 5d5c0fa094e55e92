// List helpers; not synchronised: the caller owns the list.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::router::utils::slices {

// Whether some element equals `s` exactly.
inline bool ContainsString(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Removes the first element equal to `s` in place; later duplicates stay.
// Returns whether one was removed.
inline bool DeleteString(std::vector<std::string>& list, std::string_view s) {
  auto it = std::find(list.begin(), list.end(), s);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace zv::router::utils::slices
