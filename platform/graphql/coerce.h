// Input and output coercion of values against schema types.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/graphql/ast.h"
#include "platform/graphql/schema.h"

namespace zv::platform::graphql {

// A variable's JSON value as the resolvers see it, or the reason it does not
// fit `type` (the text names the failing path inside the value).
Result<Value> CoerceInput(const Type* type, const nlohmann::json& input);

// A literal of the document as the resolvers see it; nullopt when it does
// not fit `type`. `variables` holds the request's coerced variables; a
// variable not provided counts as absent.
std::optional<Value> LiteralValue(const Type* type, const AstValue& literal, const Record* variables);

// True when `literal` can be coerced to `type` without variables (the check
// of argument values during validation); `why` tells what does not fit.
bool LiteralFits(const Type* type, const AstValue& literal, std::string* why);

// The GraphQL literal text of a coerced input value (default values in
// introspection): {name: "*"}, [A, B], "text".
std::string PrintLiteral(const Type* type, const Value& value);

// The response JSON of a leaf value, or why it cannot be represented.
Result<nlohmann::ordered_json> SerializeLeaf(const Type* leaf, const Value& value);

// JSON text of a number the way JavaScript prints it.
std::string JsNumber(double d);

}  // namespace zv::platform::graphql
