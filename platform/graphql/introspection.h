// Internal to the graphql library: the introspection types and their
// resolvers.
#pragma once

#include <string_view>

#include "platform/graphql/schema.h"

namespace zv::platform::graphql::internal {

// SDL of the introspection types (__Schema, __Type and the rest).
std::string_view IntrospectionSdl();

// The resolver of introspection field `type`.`field`, or an empty resolver.
Resolver IntrospectionResolver(std::string_view type, std::string_view field);

// The value of the __schema meta field for `schema`; of __type for a name.
Value SchemaValue(const Schema* schema);
Value TypeValue(const Type* type);

}  // namespace zv::platform::graphql::internal
