#include "platform/graphql/schema.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>

#include "platform/graphql/coerce.h"
#include "platform/graphql/introspection.h"
#include "platform/graphql/parser.h"

namespace zv::platform::graphql {
namespace {

const char kBuiltinSdl[] = R"GQL(
"""
The `String` scalar type represents textual data, represented as UTF-8 character sequences. The String type is most often used by GraphQL to represent free-form human-readable text.
"""
scalar String

"""
The `Int` scalar type represents non-fractional signed whole numeric values. Int can represent values between -(2^31) and 2^31 - 1.
"""
scalar Int

"""
The `Float` scalar type represents signed double-precision fractional values as specified by [IEEE 754](https://en.wikipedia.org/wiki/IEEE_floating_point).
"""
scalar Float

"""The `Boolean` scalar type represents `true` or `false`."""
scalar Boolean

"""
The `ID` scalar type represents a unique identifier, often used to refetch an object or as key for a cache. The ID type appears in a JSON response as a String; however, it is not intended to be human-readable. When expected as an input type, any string (such as `"4"`) or integer (such as `4`) input value will be accepted as an ID.
"""
scalar ID

"""
Directs the executor to include this field or fragment only when the `if` argument is true.
"""
directive @include(
  """Included when true."""
  if: Boolean!
) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT

"""
Directs the executor to skip this field or fragment when the `if` argument is true.
"""
directive @skip(
  """Skipped when true."""
  if: Boolean!
) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT

"""Marks an element of a GraphQL schema as no longer supported."""
directive @deprecated(
  """
  Explains why this element was deprecated, usually also including a suggestion for how to access supported similar data. Formatted using the Markdown syntax, as specified by [CommonMark](https://commonmark.org/).
  """
  reason: String = "No longer supported"
) on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE

"""Exposes a URL that specifies the behavior of this scalar."""
directive @specifiedBy(
  """The URL that specifies the behavior of this scalar."""
  url: String!
) on SCALAR
)GQL";

Error SchemaError(std::string msg) { return Error(std::move(msg), ErrorKind::kInvalidArgument); }

const Directive* FindDirective(const std::vector<Directive>& ds, std::string_view name) {
  for (const auto& d : ds)
    if (d.name == name) return &d;
  return nullptr;
}

const AstValue* FindArgument(const Directive& d, std::string_view name) {
  for (const auto& a : d.arguments)
    if (a.name == name) return &a.value;
  return nullptr;
}

// @deprecated(reason:) on a definition: (deprecated, reason).
std::pair<bool, std::string> Deprecation(const std::vector<Directive>& ds) {
  const Directive* d = FindDirective(ds, "deprecated");
  if (d == nullptr) return {false, {}};
  const AstValue* r = FindArgument(*d, "reason");
  if (r == nullptr) return {true, "No longer supported"};
  if (r->kind == AstValueKind::kString) return {true, r->text};
  return {true, {}};
}

}  // namespace

namespace internal {

class SchemaAssembler {
 public:
  explicit SchemaAssembler(Schema* s) : s_(s) {}

  Status Run(const Document& user, const Document& builtin, const Document& intro) {
    if (!user.operations.empty() || !user.fragments.empty())
      return Fail(SchemaError("schema text holds an operation or fragment"));
    // Declare every named type first, so references resolve in any order.
    for (const auto* doc : {&builtin, &user, &intro}) {
      for (const auto& def : doc->types) {
        if (def.keyword == "directive" || def.keyword == "schema") continue;
        if (doc == &user && def.name.starts_with("__"))
          return Fail(SchemaError(fmt::format("type name \"{}\" is reserved", def.name)));
        if (def.keyword != "type" && def.keyword != "input" && def.keyword != "enum" && def.keyword != "scalar")
          return Fail(SchemaError(fmt::format("{} {}: only object, input, enum and scalar types are supported",
                                              def.keyword, def.name)));
        if (doc == &user && s_->by_name_.contains(def.name)) {
          Type* existing = s_->by_name_[def.name];
          if (existing->builtin_scalar && def.keyword == "scalar") continue;
          return Fail(SchemaError(fmt::format("type \"{}\" is defined more than once", def.name)));
        }
        Type& t = s_->named_.emplace_back();
        t.name = def.name;
        t.description = def.description;
        t.has_description = def.has_description;
        t.builtin_scalar = doc == &builtin;
        if (def.keyword == "type") t.kind = TypeKind::kObject;
        else if (def.keyword == "input") t.kind = TypeKind::kInputObject;
        else if (def.keyword == "enum") t.kind = TypeKind::kEnum;
        else t.kind = TypeKind::kScalar;
        s_->by_name_[t.name] = &t;
        if (doc == &user) user_types_.push_back(&t);
      }
    }
    for (const auto* doc : {&builtin, &user, &intro}) {
      for (const auto& def : doc->types) {
        if (def.keyword == "directive" || def.keyword == "schema") continue;
        if (doc == &user && def.keyword == "scalar" && s_->by_name_[def.name]->builtin_scalar) continue;
        Type& t = *s_->by_name_[def.name];
        if (auto st = Fill(t, def); !st) return st;
        for (std::size_t i = 0; i < def.fields.size(); ++i)
          for (std::size_t j = 0; j < def.fields[i].arguments.size(); ++j)
            Pending(&t.fields[i].args[j], def.fields[i].arguments[j], t.name + "." + def.fields[i].name);
        if (t.kind == TypeKind::kInputObject)
          for (std::size_t i = 0; i < def.input_fields.size(); ++i) Pending(&t.input_fields[i], def.input_fields[i], t.name);
      }
    }
    // Defaults may refer to other input types' defaults: settle them in passes.
    if (auto st = Directives(user, builtin); !st) return st;
    if (auto st = Root(user); !st) return st;
    Order();
    return Ok();
  }

 private:
  Result<const Type*> Ref(const TypeRef& ref) {
    switch (ref.kind) {
      case TypeRef::Kind::kNamed: {
        auto it = s_->by_name_.find(ref.name);
        if (it == s_->by_name_.end())
          return Fail(SchemaError(fmt::format("unknown type \"{}\" at {}:{}", ref.name, ref.location.line,
                                              ref.location.column)));
        return it->second;
      }
      case TypeRef::Kind::kList: {
        auto of = Ref(*ref.of);
        if (!of) return of;
        return s_->ListOf(*of);
      }
      case TypeRef::Kind::kNonNull: {
        auto of = Ref(*ref.of);
        if (!of) return of;
        return s_->NonNullOf(*of);
      }
    }
    return Fail(SchemaError("bad type"));
  }

  Result<InputValue> Input(const InputValueDefinition& d, std::string_view where) {
    InputValue v;
    v.name = d.name;
    v.description = d.description;
    v.has_description = d.has_description;
    auto t = Ref(d.type);
    if (!t) return std::unexpected(t.error());
    if (!(*t)->IsInput())
      return Fail(SchemaError(fmt::format("{}.{} must be an input type, not {}", where, d.name, (*t)->ToString())));
    v.type = *t;
    std::tie(v.deprecated, v.deprecation_reason) = Deprecation(d.directives);
    if (v.deprecated && v.type->kind == TypeKind::kNonNull && !d.default_value)
      return Fail(SchemaError(fmt::format("required {}.{} cannot be deprecated", where, d.name)));
    return v;
  }

  Status Fill(Type& t, const TypeDefinition& def) {
    switch (t.kind) {
      case TypeKind::kObject: {
        std::set<std::string> seen;
        for (const auto& fd : def.fields) {
          if (!seen.insert(fd.name).second)
            return Fail(SchemaError(fmt::format("field {}.{} is defined more than once", t.name, fd.name)));
          Field& f = t.fields.emplace_back();
          f.name = fd.name;
          f.description = fd.description;
          f.has_description = fd.has_description;
          auto ft = Ref(fd.type);
          if (!ft) return std::unexpected(ft.error());
          if (!(*ft)->IsOutput())
            return Fail(SchemaError(fmt::format("{}.{} must be an output type, not {}", t.name, fd.name, (*ft)->ToString())));
          f.type = *ft;
          std::tie(f.deprecated, f.deprecation_reason) = Deprecation(fd.directives);
          for (const auto& a : fd.arguments) {
            auto iv = Input(a, t.name + "." + fd.name);
            if (!iv) return std::unexpected(iv.error());
            f.args.push_back(std::move(*iv));
          }
        }
        if (t.fields.empty()) return Fail(SchemaError(fmt::format("type {} must define one or more fields", t.name)));
        break;
      }
      case TypeKind::kInputObject: {
        std::set<std::string> seen;
        for (const auto& fd : def.input_fields) {
          if (!seen.insert(fd.name).second)
            return Fail(SchemaError(fmt::format("field {}.{} is defined more than once", t.name, fd.name)));
          auto iv = Input(fd, t.name);
          if (!iv) return std::unexpected(iv.error());
          t.input_fields.push_back(std::move(*iv));
        }
        if (t.input_fields.empty())
          return Fail(SchemaError(fmt::format("input {} must define one or more fields", t.name)));
        break;
      }
      case TypeKind::kEnum:
        for (const auto& ev : def.enum_values) {
          if (ev.name == "true" || ev.name == "false" || ev.name == "null")
            return Fail(SchemaError(fmt::format("enum {} cannot hold the value {}", t.name, ev.name)));
          if (t.FindEnumValue(ev.name) != nullptr)
            return Fail(SchemaError(fmt::format("enum value {}.{} is defined more than once", t.name, ev.name)));
          EnumValue& v = t.enum_values.emplace_back();
          v.name = ev.name;
          v.description = ev.description;
          v.has_description = ev.has_description;
          std::tie(v.deprecated, v.deprecation_reason) = Deprecation(ev.directives);
        }
        if (t.enum_values.empty()) return Fail(SchemaError(fmt::format("enum {} must define one or more values", t.name)));
        break;
      case TypeKind::kScalar:
        if (const Directive* d = FindDirective(def.directives, "specifiedBy")) {
          const AstValue* url = FindArgument(*d, "url");
          if (url == nullptr || url->kind != AstValueKind::kString)
            return Fail(SchemaError(fmt::format("@specifiedBy of {} needs a url", t.name)));
          t.specified_by_url = url->text;
          t.has_specified_by = true;
        }
        break;
      default: break;
    }
    return Ok();
  }

  void Pending(InputValue* iv, const InputValueDefinition& d, std::string where) {
    if (d.default_value) pending_defaults_.push_back({iv, &*d.default_value, std::move(where)});
  }

 public:
  // Coerces the default values; custom scalars' hooks must be bound first.
  // Defaults may use other input types' defaults: they settle in passes.
  Status SettleDefaults() {
    for (int pass = 0; pass < 4; ++pass)
      if (auto st = Defaults(); !st) return st;
    return Ok();
  }

 private:
  Status Defaults() {
    for (const auto& [iv, literal, where] : pending_defaults_) {
      std::string why;
      if (!LiteralFits(iv->type, *literal, &why))
        return Fail(SchemaError(fmt::format("default value of {}.{} does not fit {}: {}", where, iv->name,
                                            iv->type->ToString(), why)));
      auto v = LiteralValue(iv->type, *literal, nullptr);
      if (!v) return Fail(SchemaError(fmt::format("default value of {}.{} does not fit", where, iv->name)));
      iv->default_value = std::move(*v);
      iv->default_literal = PrintLiteral(iv->type, *iv->default_value);
    }
    return Ok();
  }

  Status Directives(const Document& user, const Document& builtin) {
    auto add = [&](const TypeDefinition& def) -> Status {
      DirectiveDef& d = s_->directive_store_.emplace_back();
      d.name = def.name;
      d.description = def.description;
      d.has_description = def.has_description;
      d.locations = def.directive_locations;
      d.repeatable = def.repeatable;
      for (const auto& a : def.input_fields) {
        auto iv = Input(a, "@" + def.name);
        if (!iv) return std::unexpected(iv.error());
        d.args.push_back(std::move(*iv));
      }
      for (std::size_t i = 0; i < def.input_fields.size(); ++i) Pending(&d.args[i], def.input_fields[i], "@" + def.name);
      s_->directive_order_.push_back(&d);
      return Ok();
    };
    std::set<std::string> names;
    for (const auto& def : user.types) {
      if (def.keyword != "directive") continue;
      if (!names.insert(def.name).second)
        return Fail(SchemaError(fmt::format("directive @{} is defined more than once", def.name)));
      if (auto st = add(def); !st) return st;
    }
    for (const auto& def : builtin.types)
      if (def.keyword == "directive" && !names.contains(def.name))
        if (auto st = add(def); !st) return st;
    return Ok();
  }

  Status Root(const Document& user) {
    std::string query = "Query";
    for (const auto& def : user.types) {
      if (def.keyword != "schema") continue;
      s_->description_ = def.description;
      s_->has_description_ = def.has_description;
      for (const auto& [op, name] : def.root_types) {
        if (op != "query") return Fail(SchemaError(fmt::format("{} operations are not supported", op)));
        query = name;
      }
    }
    auto it = s_->by_name_.find(query);
    if (it == s_->by_name_.end() || it->second->kind != TypeKind::kObject)
      return Fail(SchemaError(fmt::format("the query root type {} is not an object type", query)));
    s_->query_ = it->second;
    return Ok();
  }

  void Collect(const Type* t, std::vector<const Type*>& order, std::set<const Type*>& in) {
    t = t->Named();
    if (in.contains(t)) return;
    in.insert(t);
    order.push_back(t);
    for (const auto& f : t->fields) {
      Collect(f.type, order, in);
      for (const auto& a : f.args) Collect(a.type, order, in);
    }
    for (const auto& f : t->input_fields) Collect(f.type, order, in);
  }

  // The order in which introspection lists types: the schema's own types as
  // written, each followed by the standard scalars it first refers to, then
  // what the directives and the introspection types add.
  void Order() {
    std::vector<const Type*> order(user_types_.begin(), user_types_.end());
    std::set<const Type*> in(order.begin(), order.end());
    for (const Type* t : user_types_) {
      order.erase(std::find(order.begin(), order.end(), t));
      in.erase(t);
      Collect(t, order, in);
    }
    Collect(s_->query_, order, in);
    for (const DirectiveDef* d : s_->directive_order_)
      for (const auto& a : d->args) Collect(a.type, order, in);
    Collect(s_->by_name_["__Schema"], order, in);
    s_->type_order_ = std::move(order);
  }

  Schema* s_;
  std::vector<Type*> user_types_;
  std::vector<std::tuple<InputValue*, const AstValue*, std::string>> pending_defaults_;
};

}  // namespace internal

const InputValue* Field::FindArg(std::string_view n) const {
  for (const auto& a : args)
    if (a.name == n) return &a;
  return nullptr;
}

const InputValue* DirectiveDef::FindArg(std::string_view n) const {
  for (const auto& a : args)
    if (a.name == n) return &a;
  return nullptr;
}

const Field* Type::FindField(std::string_view n) const {
  for (const auto& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

const InputValue* Type::FindInputField(std::string_view n) const {
  for (const auto& f : input_fields)
    if (f.name == n) return &f;
  return nullptr;
}

const EnumValue* Type::FindEnumValue(std::string_view n) const {
  for (const auto& v : enum_values)
    if (v.name == n) return &v;
  return nullptr;
}

const Type* Type::Named() const {
  const Type* t = this;
  while (t->of != nullptr) t = t->of;
  return t;
}

bool Type::IsInput() const {
  TypeKind k = Named()->kind;
  return k == TypeKind::kScalar || k == TypeKind::kEnum || k == TypeKind::kInputObject;
}

bool Type::IsOutput() const {
  TypeKind k = Named()->kind;
  return k == TypeKind::kScalar || k == TypeKind::kEnum || k == TypeKind::kObject;
}

std::string Type::ToString() const {
  if (kind == TypeKind::kList) return "[" + of->ToString() + "]";
  if (kind == TypeKind::kNonNull) return of->ToString() + "!";
  return name;
}

const Type* Schema::FindType(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

const DirectiveDef* Schema::FindDirective(std::string_view name) const {
  for (const auto* d : directive_order_)
    if (d->name == name) return d;
  return nullptr;
}

const Type* Schema::Wrap(const Type* t, bool non_null) const {
  std::lock_guard lk(wrappers_mu_);
  auto& slot = wrapper_index_[{t, non_null}];
  if (slot == nullptr) {
    Type& w = wrappers_.emplace_back();
    w.kind = non_null ? TypeKind::kNonNull : TypeKind::kList;
    w.of = t;
    slot = &w;
  }
  return slot;
}

SchemaBuilder& SchemaBuilder::Resolve(std::string type, std::string field, Resolver resolver) {
  resolvers_.emplace_back(std::move(type), std::move(field), std::move(resolver));
  return *this;
}

SchemaBuilder& SchemaBuilder::Scalar(std::string name, ScalarHooks hooks) {
  scalars_.emplace_back(std::move(name), std::move(hooks));
  return *this;
}

Result<std::shared_ptr<const Schema>> SchemaBuilder::Build() {
  ParserLimits limits;
  limits.max_bytes = 16 << 20;
  limits.max_tokens = 4000000;
  auto user = Parse(sdl_, limits);
  if (!user) return Fail(SchemaError("schema: " + user.error().message));
  auto builtin = Parse(kBuiltinSdl);
  auto intro = Parse(internal::IntrospectionSdl());
  if (!builtin || !intro) return Fail(SchemaError("built-in definitions do not parse"));

  std::shared_ptr<Schema> schema(new Schema());
  internal::SchemaAssembler b(schema.get());
  if (auto st = b.Run(*user, *builtin, *intro); !st) return std::unexpected(st.error());
  Schema& s = *schema;
  for (auto& [name, hooks] : scalars_) {
    auto it = s.by_name_.find(name);
    if (it == s.by_name_.end() || it->second->kind != TypeKind::kScalar || it->second->builtin_scalar)
      return Fail(SchemaError(fmt::format("scalar hooks for {}: the schema has no custom scalar of that name", name)));
    if (!hooks.parse || !hooks.serialize)
      return Fail(SchemaError(fmt::format("scalar hooks for {}: both parse and serialize are needed", name)));
    it->second->hooks = std::move(hooks);
  }
  if (auto st = b.SettleDefaults(); !st) return std::unexpected(st.error());
  for (auto& t : s.named_) {
    if (!t.name.starts_with("__")) continue;
    for (auto& f : t.fields) f.resolver = internal::IntrospectionResolver(t.name, f.name);
  }
  for (auto& [type, field, resolver] : resolvers_) {
    auto it = s.by_name_.find(type);
    if (it == s.by_name_.end() || it->second->kind != TypeKind::kObject || type.starts_with("__"))
      return Fail(SchemaError(fmt::format("resolver for {}.{}: the schema has no object type {}", type, field, type)));
    Field* f = nullptr;
    for (auto& fd : it->second->fields)
      if (fd.name == field) f = &fd;
    if (f == nullptr) return Fail(SchemaError(fmt::format("resolver for {}.{}: the type has no such field", type, field)));
    if (!resolver.fn) return Fail(SchemaError(fmt::format("resolver for {}.{} is empty", type, field)));
    f->resolver = std::move(resolver);
  }
  for (const auto& f : s.query_->fields)
    if (!f.resolver.fn)
      return Fail(SchemaError(fmt::format("field {}.{} of the query root has no resolver", s.query_->name, f.name)));
  // The meta fields, answered by the executor itself.
  auto meta = [&](std::string name, const Type* type) {
    Field& f = s.meta_fields_.emplace_back();
    f.name = std::move(name);
    f.type = type;
    return &f;
  };
  s.schema_meta_ = meta("__schema", s.NonNullOf(s.by_name_["__Schema"]));
  Field* type_meta = meta("__type", s.by_name_["__Type"]);
  InputValue name_arg;
  name_arg.name = "name";
  name_arg.type = s.NonNullOf(s.by_name_["String"]);
  type_meta->args.push_back(name_arg);
  s.type_meta_ = type_meta;
  s.typename_meta_ = meta("__typename", s.NonNullOf(s.by_name_["String"]));
  return std::shared_ptr<const Schema>(std::move(schema));
}

}  // namespace zv::platform::graphql
