// Parsing of GraphQL documents (executable and SDL) into syntax trees.
//
// The parser takes outside text: its input size, token count and nesting
// depth are bounded, so no document can exhaust the stack or memory.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/core/result.h"
#include "platform/graphql/ast.h"
#include "platform/graphql/response.h"

namespace zv::platform::graphql {

struct ParserLimits {
  std::size_t max_bytes = 1 << 20;   // document size
  std::size_t max_tokens = 100000;   // lexical tokens
  std::size_t max_depth = 128;       // nesting of selections, values and types
};

// Parses `text` as a document. On failure the error carries one location
// ("Syntax Error: ..."). Type-system definitions are kept in `types`; the
// validator refuses them in executable documents.
std::expected<Document, GraphError> Parse(std::string_view text, const ParserLimits& limits = {});

}  // namespace zv::platform::graphql
