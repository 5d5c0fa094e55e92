// The search criterion on a list-valued part of a version or package
// (licenses, tags): some entry matching each pattern, or no entry at all.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zv::metadata::db::daos {

struct ListFilter {
  // Wildcard patterns ("*" any run, "?" one character); each must match
  // some entry.
  std::optional<std::vector<std::string>> Patterns{};
  // When present it alone decides: true asks for no entries, false for at
  // least one.
  std::optional<bool> Empty{};
};

}  // namespace zv::metadata::db::daos
