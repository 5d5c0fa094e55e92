// Test helper: finds a node by a path of mapping keys and sequence indexes.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/yamldoc/node.h"

namespace zv::platform::yamldoc::testing {

// Path parts are mapping keys, or decimal indexes into sequences. Returns
// nullptr when a part is not found.
inline Node* Find(Node& node, const std::vector<std::string>& path) {
  Node* cur = node.kind == Kind::kDocument ? (node.children.empty() ? nullptr : &node.children[0]) : &node;
  for (const std::string& part : path) {
    if (cur == nullptr) return nullptr;
    Node* next = nullptr;
    if (cur->kind == Kind::kMapping) {
      for (std::size_t i = 0; i + 1 < cur->children.size(); i += 2) {
        if (cur->children[i].value == part) {
          next = &cur->children[i + 1];
          break;
        }
      }
    } else if (cur->kind == Kind::kSequence) {
      std::size_t index = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
      if (ec == std::errc() && p == part.data() + part.size() && index < cur->children.size()) {
        next = &cur->children[index];
      }
    }
    cur = next;
  }
  return cur;
}

// The key node of the entry that `path` names (last part is the key).
inline Node* FindKey(Node& node, const std::vector<std::string>& path) {
  std::vector<std::string> parent(path.begin(), path.end() - 1);
  Node* map = Find(node, parent);
  if (map == nullptr || map->kind != Kind::kMapping) return nullptr;
  for (std::size_t i = 0; i + 1 < map->children.size(); i += 2) {
    if (map->children[i].value == path.back()) return &map->children[i];
  }
  return nullptr;
}

}  // namespace zv::platform::yamldoc::testing
