// Validation of an executable document against a schema: the query rules of
// the GraphQL language, and a limit on selection depth counted
// with fragments expanded.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/graphql/ast.h"
#include "platform/graphql/response.h"
#include "platform/graphql/schema.h"

namespace zv::platform::graphql {

struct ValidationOptions {
  std::size_t max_depth = 20;     // nested field selections; 0 disables
  std::size_t max_errors = 100;   // the list stops there
  // Fragments in one document: spreads chain fragments, and the checks
  // that follow chains must not run deeper than this.
  std::size_t max_fragments = 1000;
  // Field comparisons of the merge check; a document needing more is
  // refused as too complex rather than validated for minutes.
  std::size_t max_merge_work = 1000000;
};

// The errors of `doc` (empty when it is valid), each with its locations.
std::vector<GraphError> Validate(const Schema& schema, const Document& doc, const ValidationOptions& options = {});

// The schema type a reference names (wrappers included), or nullptr.
const Type* ResolveTypeRef(const Schema& schema, const TypeRef& ref);

}  // namespace zv::platform::graphql
