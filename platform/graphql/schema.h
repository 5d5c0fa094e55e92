// A GraphQL schema built from SDL text, with resolvers bound per field and
// hooks for custom scalars.
//
// Supported: object, input object, enum and scalar types, lists and
// non-null, arguments and input fields with defaults, descriptions,
// @deprecated, @specifiedBy and directive definitions. Interfaces, unions,
// mutations and subscriptions are refused when the schema is built.
//
// A built Schema is immutable and safe to share between threads; resolvers
// and hooks may be called from several threads at once.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/context/context.h"
#include "platform/core/result.h"
#include "platform/graphql/ast.h"
#include "platform/graphql/future.h"
#include "platform/graphql/value.h"

namespace zv::platform::graphql {

struct Type;
struct Field;
namespace internal {
class SchemaAssembler;
}

// What a resolver learns about the field it resolves.
struct ResolveInfo {
  const Type* parent_type = nullptr;
  const Field* field = nullptr;
  std::string_view response_key;
};

struct ResolveParams {
  const Value& parent;
  const Record& args;  // coerced arguments, defaults applied
  const zv::Context& context;
  const ResolveInfo& info;
};

// What a resolver answers: a value, an error, or a future of either.
class FieldResult {
 public:
  FieldResult(Value v) : value_(std::move(v)) {}
  FieldResult(zv::Error e) : error_(std::move(e)) {}
  FieldResult(Future<Result<Value>> f) : future_(std::move(f)) {}
  FieldResult(Result<Value> r) {
    if (r) value_ = std::move(*r);
    else error_ = std::move(r.error());
  }

  bool IsFuture() const { return future_.Valid(); }
  const std::optional<zv::Error>& error() const { return error_; }
  const Value& value() const { return value_; }
  const Future<Result<Value>>& future() const { return future_; }

 private:
  Value value_;
  std::optional<zv::Error> error_;
  Future<Result<Value>> future_;
};

struct Resolver {
  std::function<FieldResult(const ResolveParams&)> fn;
  // True for resolvers that block their thread: they run on the executor's
  // resolver pool instead of the request's thread.
  bool blocking = false;
};

// Parse and serialize hooks of a custom scalar.
struct ScalarHooks {
  // Output: the resolver's value -> the JSON of the response, or an error.
  std::function<Result<nlohmann::ordered_json>(const Value&)> serialize;
  // Input: a variable's JSON value or a literal (already converted to a
  // Value) -> the value the resolver receives, or an error.
  std::function<Result<Value>(const Value&)> parse;
};

enum class TypeKind : unsigned char { kScalar, kObject, kEnum, kInputObject, kList, kNonNull };

struct InputValue {
  std::string name;
  std::string description;
  bool has_description = false;
  const Type* type = nullptr;
  std::optional<Value> default_value;  // coerced
  std::string default_literal;         // as it prints in introspection
  bool deprecated = false;
  std::string deprecation_reason;
};

struct Field {
  std::string name;
  std::string description;
  bool has_description = false;
  std::vector<InputValue> args;
  const Type* type = nullptr;
  bool deprecated = false;
  std::string deprecation_reason;
  Resolver resolver;  // empty fn: the parent's member of the field's name

  const InputValue* FindArg(std::string_view n) const;
};

struct EnumValue {
  std::string name;
  std::string description;
  bool has_description = false;
  bool deprecated = false;
  std::string deprecation_reason;
};

struct Type {
  TypeKind kind = TypeKind::kScalar;
  std::string name;  // empty for list and non-null
  std::string description;
  bool has_description = false;
  const Type* of = nullptr;  // list and non-null
  std::vector<Field> fields;              // object
  std::vector<InputValue> input_fields;   // input object
  std::vector<EnumValue> enum_values;     // enum
  std::string specified_by_url;           // scalar
  bool has_specified_by = false;
  ScalarHooks hooks;                      // custom scalar
  bool builtin_scalar = false;

  const Field* FindField(std::string_view n) const;
  const InputValue* FindInputField(std::string_view n) const;
  const EnumValue* FindEnumValue(std::string_view n) const;
  bool IsLeaf() const { return kind == TypeKind::kScalar || kind == TypeKind::kEnum; }
  bool IsInput() const;   // scalar, enum, input object (through wrappers)
  bool IsOutput() const;  // scalar, enum, object (through wrappers)
  const Type* Named() const;
  // "[Int!]" and so on.
  std::string ToString() const;
};

struct DirectiveDef {
  std::string name;
  std::string description;
  bool has_description = false;
  std::vector<InputValue> args;
  std::vector<std::string> locations;
  bool repeatable = false;

  const InputValue* FindArg(std::string_view n) const;
};

class Schema {
 public:
  const Type* query_type() const { return query_; }
  const Type* FindType(std::string_view name) const;
  const DirectiveDef* FindDirective(std::string_view name) const;
  // Named types in introspection order.
  const std::vector<const Type*>& types() const { return type_order_; }
  const std::vector<const DirectiveDef*>& directives() const { return directive_order_; }
  const std::string& description() const { return description_; }
  bool has_description() const { return has_description_; }

  // The meta fields __schema, __type and __typename.
  const Field* schema_meta_field() const { return schema_meta_; }
  const Field* type_meta_field() const { return type_meta_; }
  const Field* typename_meta_field() const { return typename_meta_; }

  // Wrapper types, interned.
  const Type* ListOf(const Type* t) const { return Wrap(t, false); }
  const Type* NonNullOf(const Type* t) const { return Wrap(t, true); }

 private:
  friend class SchemaBuilder;
  friend class internal::SchemaAssembler;
  Schema() = default;
  const Type* Wrap(const Type* t, bool non_null) const;

  mutable std::mutex wrappers_mu_;
  mutable std::deque<Type> wrappers_;  // guarded by wrappers_mu_
  mutable std::map<std::pair<const Type*, bool>, const Type*> wrapper_index_;  // guarded by wrappers_mu_
  std::deque<Type> named_;
  std::unordered_map<std::string, Type*> by_name_;
  std::deque<DirectiveDef> directive_store_;
  std::vector<const Type*> type_order_;
  std::vector<const DirectiveDef*> directive_order_;
  std::string description_;
  bool has_description_ = false;
  const Type* query_ = nullptr;
  std::deque<Field> meta_fields_;
  const Field* schema_meta_ = nullptr;
  const Field* type_meta_ = nullptr;
  const Field* typename_meta_ = nullptr;
};

// Builds a Schema from SDL text. Not thread-safe; use once.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(std::string sdl) : sdl_(std::move(sdl)) {}

  // Binds `resolver` to `type`.`field`.
  SchemaBuilder& Resolve(std::string type, std::string field, Resolver resolver);
  SchemaBuilder& Resolve(std::string type, std::string field, std::function<FieldResult(const ResolveParams&)> fn) {
    return Resolve(std::move(type), std::move(field), Resolver{std::move(fn), false});
  }
  // Sets the hooks of the custom scalar `name`.
  SchemaBuilder& Scalar(std::string name, ScalarHooks hooks);

  // The schema, or the error that stops it: SDL that does not parse, an
  // unknown or duplicate type, a resolver or hook bound to something the
  // schema does not have, a field of the root type without a resolver, a
  // default value that does not fit its type.
  Result<std::shared_ptr<const Schema>> Build();

 private:
  std::string sdl_;
  std::vector<std::tuple<std::string, std::string, Resolver>> resolvers_;
  std::vector<std::pair<std::string, ScalarHooks>> scalars_;
};

}  // namespace zv::platform::graphql
