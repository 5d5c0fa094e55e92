// Relay pagination records: connections, edges and page information as
// records whose members the executor reads by field name, and cursors as
// padded URL-safe Base64 of "Kind:n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/graphql/value.h"

namespace zv::platform::graphql {

// The cursor of position `n` in a list of `kind`: Base64URL("kind:n").
std::string EncodeCursor(std::string_view kind, std::int64_t n);
// The position in a cursor of `kind`; an error (kInvalidArgument) for
// anything else: bad Base64, another kind, a number that does not parse.
Result<std::int64_t> DecodeCursor(std::string_view kind, std::string_view cursor);

struct PageInfo {
  bool has_next_page = false;
  std::optional<std::string> end_cursor;
  // {hasNextPage, endCursor}
  Value ToValue() const;
};

struct Edge {
  Value node;
  std::string cursor;
  // {cursor, node}
  Value ToValue() const;
};

struct Connection {
  std::vector<Edge> edges;
  PageInfo page_info;
  // {edges, pageInfo}
  Value ToValue() const;
};

}  // namespace zv::platform::graphql
