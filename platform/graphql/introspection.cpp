#include "platform/graphql/introspection.h"

namespace zv::platform::graphql::internal {
namespace {

const char kSdl[] = R"GQL(
"""
A GraphQL Schema defines the capabilities of a GraphQL server. It exposes all available types and directives on the server, as well as the entry points for query, mutation, and subscription operations.
"""
type __Schema {
  description: String

  """A list of all types supported by this server."""
  types: [__Type!]!

  """The type that query operations will be rooted at."""
  queryType: __Type!

  """
  If this server supports mutation, the type that mutation operations will be rooted at.
  """
  mutationType: __Type

  """
  If this server support subscription, the type that subscription operations will be rooted at.
  """
  subscriptionType: __Type

  """A list of all directives supported by this server."""
  directives: [__Directive!]!
}

"""
The fundamental unit of any GraphQL Schema is the type. There are many kinds of types in GraphQL as represented by the `__TypeKind` enum.

Depending on the kind of a type, certain fields describe information about that type. Scalar types provide no information beyond a name, description and optional `specifiedByURL`, while Enum types provide their values. Object and Interface types provide the fields they describe. Abstract types, Union and Interface, provide the Object types possible at runtime. List and NonNull types compose other types.
"""
type __Type {
  kind: __TypeKind!
  name: String
  description: String
  specifiedByURL: String
  fields(includeDeprecated: Boolean = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean = false): [__EnumValue!]
  inputFields(includeDeprecated: Boolean = false): [__InputValue!]
  ofType: __Type
}

"""An enum describing what kind of type a given `__Type` is."""
enum __TypeKind {
  """Indicates this type is a scalar."""
  SCALAR

  """
  Indicates this type is an object. `fields` and `interfaces` are valid fields.
  """
  OBJECT

  """
  Indicates this type is an interface. `fields`, `interfaces`, and `possibleTypes` are valid fields.
  """
  INTERFACE

  """Indicates this type is a union. `possibleTypes` is a valid field."""
  UNION

  """Indicates this type is an enum. `enumValues` is a valid field."""
  ENUM

  """
  Indicates this type is an input object. `inputFields` is a valid field.
  """
  INPUT_OBJECT

  """Indicates this type is a list. `ofType` is a valid field."""
  LIST

  """Indicates this type is a non-null. `ofType` is a valid field."""
  NON_NULL
}

"""
Object and Interface types are described by a list of Fields, each of which has a name, potentially a list of arguments, and a return type.
"""
type __Field {
  name: String!
  description: String
  args(includeDeprecated: Boolean = false): [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}

"""
Arguments provided to Fields or Directives and the input fields of an InputObject are represented as Input Values which describe their type and optionally a default value.
"""
type __InputValue {
  name: String!
  description: String
  type: __Type!

  """
  A GraphQL-formatted string representing the default value for this input value.
  """
  defaultValue: String
  isDeprecated: Boolean!
  deprecationReason: String
}

"""
One possible value for a given Enum. Enum values are unique values, not a placeholder for a string or numeric value. However an Enum value is returned in a JSON response as a string.
"""
type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}

"""
A Directive provides a way to describe alternate runtime execution and type validation behavior in a GraphQL document.

In some cases, you need to provide options to alter GraphQL's execution behavior in ways field arguments will not suffice, such as conditionally including or skipping a field. Directives provide this by describing additional information to the executor.
"""
type __Directive {
  name: String!
  description: String
  isRepeatable: Boolean!
  locations: [__DirectiveLocation!]!
  args(includeDeprecated: Boolean = false): [__InputValue!]!
}

"""
A Directive can be adjacent to many parts of the GraphQL language, a __DirectiveLocation describes one such possible adjacencies.
"""
enum __DirectiveLocation {
  """Location adjacent to a query operation."""
  QUERY

  """Location adjacent to a mutation operation."""
  MUTATION

  """Location adjacent to a subscription operation."""
  SUBSCRIPTION

  """Location adjacent to a field."""
  FIELD

  """Location adjacent to a fragment definition."""
  FRAGMENT_DEFINITION

  """Location adjacent to a fragment spread."""
  FRAGMENT_SPREAD

  """Location adjacent to an inline fragment."""
  INLINE_FRAGMENT

  """Location adjacent to a variable definition."""
  VARIABLE_DEFINITION

  """Location adjacent to a schema definition."""
  SCHEMA

  """Location adjacent to a scalar definition."""
  SCALAR

  """Location adjacent to an object type definition."""
  OBJECT

  """Location adjacent to a field definition."""
  FIELD_DEFINITION

  """Location adjacent to an argument definition."""
  ARGUMENT_DEFINITION

  """Location adjacent to an interface definition."""
  INTERFACE

  """Location adjacent to a union definition."""
  UNION

  """Location adjacent to an enum definition."""
  ENUM

  """Location adjacent to an enum value definition."""
  ENUM_VALUE

  """Location adjacent to an input object type definition."""
  INPUT_OBJECT

  """Location adjacent to an input object field definition."""
  INPUT_FIELD_DEFINITION
}
)GQL";

// Parent values of the introspection types: pointers into the schema, which
// outlives every request.
struct SchemaObj : Object {
  explicit SchemaObj(const Schema* s) : schema(s) {}
  const Schema* schema;
};
struct TypeObj : Object {
  explicit TypeObj(const Type* t) : type(t) {}
  const Type* type;
};
struct FieldObj : Object {
  explicit FieldObj(const Field* f) : field(f) {}
  const Field* field;
};
struct InputValueObj : Object {
  explicit InputValueObj(const InputValue* v) : value(v) {}
  const InputValue* value;
};
struct EnumValueObj : Object {
  explicit EnumValueObj(const EnumValue* v) : value(v) {}
  const EnumValue* value;
};
struct DirectiveObj : Object {
  explicit DirectiveObj(const DirectiveDef* d) : directive(d) {}
  const DirectiveDef* directive;
};

Value Text(const std::string& s, bool present) { return present ? Value(s) : Value(); }

Value InputValues(const std::vector<InputValue>& values, bool include_deprecated) {
  List out;
  for (const auto& v : values)
    if (include_deprecated || !v.deprecated) out.emplace_back(std::shared_ptr<const Object>(std::make_shared<InputValueObj>(&v)));
  return Value(std::move(out));
}

bool IncludeDeprecated(const ResolveParams& p) {
  const Value* v = p.args.Find("includeDeprecated");
  return v != nullptr && v->kind() == Value::Kind::kBool && v->AsBool();
}

const char* KindName(TypeKind k) {
  switch (k) {
    case TypeKind::kScalar: return "SCALAR";
    case TypeKind::kObject: return "OBJECT";
    case TypeKind::kEnum: return "ENUM";
    case TypeKind::kInputObject: return "INPUT_OBJECT";
    case TypeKind::kList: return "LIST";
    case TypeKind::kNonNull: return "NON_NULL";
  }
  return "SCALAR";
}

using Fn = std::function<FieldResult(const ResolveParams&)>;

template <class T>
const T& Parent(const ResolveParams& p) {
  return *p.parent.As<T>();
}

Value ResolveSchema(std::string_view f, const Schema* s, const ResolveParams&) {
  if (f == "description") return Text(s->description(), s->has_description());
  if (f == "types") {
    List out;
    for (const Type* t : s->types()) out.push_back(TypeValue(t));
    return Value(std::move(out));
  }
  if (f == "queryType") return TypeValue(s->query_type());
  if (f == "directives") {
    List out;
    for (const DirectiveDef* d : s->directives())
      out.emplace_back(std::shared_ptr<const Object>(std::make_shared<DirectiveObj>(d)));
    return Value(std::move(out));
  }
  return Value();
}

Value ResolveType(std::string_view f, const Type* t, const ResolveParams& p) {
  if (f == "kind") return Value(KindName(t->kind));
  if (f == "name") return Text(t->name, !t->name.empty());
  if (f == "description") return Text(t->description, t->has_description);
  if (f == "specifiedByURL") return Text(t->specified_by_url, t->has_specified_by);
  if (f == "fields") {
    if (t->kind != TypeKind::kObject) return Value();
    bool all = IncludeDeprecated(p);
    List out;
    for (const auto& fd : t->fields)
      if (all || !fd.deprecated) out.emplace_back(std::shared_ptr<const Object>(std::make_shared<FieldObj>(&fd)));
    return Value(std::move(out));
  }
  if (f == "interfaces") return t->kind == TypeKind::kObject ? Value(List{}) : Value();
  if (f == "possibleTypes") return Value();
  if (f == "enumValues") {
    if (t->kind != TypeKind::kEnum) return Value();
    bool all = IncludeDeprecated(p);
    List out;
    for (const auto& ev : t->enum_values)
      if (all || !ev.deprecated) out.emplace_back(std::shared_ptr<const Object>(std::make_shared<EnumValueObj>(&ev)));
    return Value(std::move(out));
  }
  if (f == "inputFields") {
    if (t->kind != TypeKind::kInputObject) return Value();
    return InputValues(t->input_fields, IncludeDeprecated(p));
  }
  if (f == "ofType") return t->of != nullptr ? TypeValue(t->of) : Value();
  return Value();
}

Value ResolveField(std::string_view f, const Field* fd, const ResolveParams& p) {
  if (f == "name") return Value(fd->name);
  if (f == "description") return Text(fd->description, fd->has_description);
  if (f == "args") return InputValues(fd->args, IncludeDeprecated(p));
  if (f == "type") return TypeValue(fd->type);
  if (f == "isDeprecated") return Value(fd->deprecated);
  if (f == "deprecationReason") return Text(fd->deprecation_reason, fd->deprecated);
  return Value();
}

Value ResolveInputValue(std::string_view f, const InputValue* v) {
  if (f == "name") return Value(v->name);
  if (f == "description") return Text(v->description, v->has_description);
  if (f == "type") return TypeValue(v->type);
  if (f == "defaultValue") return Text(v->default_literal, v->default_value.has_value());
  if (f == "isDeprecated") return Value(v->deprecated);
  if (f == "deprecationReason") return Text(v->deprecation_reason, v->deprecated);
  return Value();
}

Value ResolveEnumValue(std::string_view f, const EnumValue* v) {
  if (f == "name") return Value(v->name);
  if (f == "description") return Text(v->description, v->has_description);
  if (f == "isDeprecated") return Value(v->deprecated);
  if (f == "deprecationReason") return Text(v->deprecation_reason, v->deprecated);
  return Value();
}

Value ResolveDirective(std::string_view f, const DirectiveDef* d, const ResolveParams& p) {
  if (f == "name") return Value(d->name);
  if (f == "description") return Text(d->description, d->has_description);
  if (f == "isRepeatable") return Value(d->repeatable);
  if (f == "locations") {
    List out;
    for (const auto& l : d->locations) out.emplace_back(l);
    return Value(std::move(out));
  }
  if (f == "args") return InputValues(d->args, IncludeDeprecated(p));
  return Value();
}

}  // namespace

std::string_view IntrospectionSdl() { return kSdl; }

Value SchemaValue(const Schema* schema) {
  return Value(std::shared_ptr<const Object>(std::make_shared<SchemaObj>(schema)));
}

Value TypeValue(const Type* type) { return Value(std::shared_ptr<const Object>(std::make_shared<TypeObj>(type))); }

Resolver IntrospectionResolver(std::string_view type, std::string_view field) {
  std::string f(field);
  Fn fn;
  if (type == "__Schema") {
    fn = [f](const ResolveParams& p) -> FieldResult { return ResolveSchema(f, Parent<SchemaObj>(p).schema, p); };
  } else if (type == "__Type") {
    fn = [f](const ResolveParams& p) -> FieldResult { return ResolveType(f, Parent<TypeObj>(p).type, p); };
  } else if (type == "__Field") {
    fn = [f](const ResolveParams& p) -> FieldResult { return ResolveField(f, Parent<FieldObj>(p).field, p); };
  } else if (type == "__InputValue") {
    fn = [f](const ResolveParams& p) -> FieldResult { return ResolveInputValue(f, Parent<InputValueObj>(p).value); };
  } else if (type == "__EnumValue") {
    fn = [f](const ResolveParams& p) -> FieldResult { return ResolveEnumValue(f, Parent<EnumValueObj>(p).value); };
  } else if (type == "__Directive") {
    fn = [f](const ResolveParams& p) -> FieldResult { return ResolveDirective(f, Parent<DirectiveObj>(p).directive, p); };
  }
  return Resolver{std::move(fn), false};
}

}  // namespace zv::platform::graphql::internal
