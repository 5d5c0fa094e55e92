// The GraphQL response: the result tree and the list of errors, each with its
// message, the document locations it concerns and the path of the field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/error.h"
#include "platform/encoding/json_string.h"
#include "platform/graphql/ast.h"

namespace zv::platform::graphql {

// One element of a response path: a response key or a list index.
using PathElement = std::variant<std::string, std::int64_t>;

struct GraphError {
  std::string message;
  std::vector<Location> locations;
  std::vector<PathElement> path;  // empty for errors of the document
  // The resolver's own error when a field failed, for callers that redact.
  std::optional<zv::Error> cause;

  nlohmann::ordered_json ToJson() const;
};

struct Response {
  // The result tree as JSON text. Absent when the request failed before
  // execution (syntax, validation, variables); "null" when the root itself
  // was nulled.
  std::optional<std::string> data_json;
  std::vector<GraphError> errors;

  bool HasData() const { return data_json.has_value(); }
  // The result tree parsed (null when absent).
  nlohmann::ordered_json Data() const;
  // {"errors": [...], "data": ...} as text: members that are empty are left
  // out. Invalid UTF-8 in texts is replaced, never refused.
  std::string ToText() const;
  nlohmann::ordered_json ToJson() const;
};

// Appends `s` to `out` as a JSON string literal; invalid UTF-8 becomes U+FFFD.
using encoding::AppendJsonString;

}  // namespace zv::platform::graphql
