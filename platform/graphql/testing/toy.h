// A toy schema with in-memory data, for tests, the fuzz target and the
// benchmark: the same schema, data and resolvers that the reference engine
// is given by tests/conformance/reference.js.
#pragma once

#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/graphql/schema.h"

namespace zv::platform::graphql::testing {

// Folder of toy.graphql and toy_data.json.
std::string ToyDir();
// The text of a file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);

// The toy schema over the toy data.
Result<std::shared_ptr<const Schema>> ToySchema();

}  // namespace zv::platform::graphql::testing
