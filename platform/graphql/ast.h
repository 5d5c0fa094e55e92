// The syntax tree of a GraphQL document: executable definitions (operations
// and fragments) and type-system definitions (for schemas written in SDL).
//
// Trees are plain values, built by the parser and only read afterwards; a
// parsed Document is safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::platform::graphql {

// A position in the source text, both counted from 1.
struct Location {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const Location&) const = default;
};

enum class AstValueKind : unsigned char { kVariable, kInt, kFloat, kString, kBoolean, kNull, kEnum, kList, kObject };

struct AstObjectField;

// A literal of the document (argument value, default value, directive argument).
struct AstValue {
  AstValueKind kind = AstValueKind::kNull;
  std::string text;  // variable or enum name, number text, string content
  bool boolean = false;
  std::vector<AstValue> items;                                // list
  std::vector<AstObjectField> fields;                         // input object
  std::vector<Location> field_locations;                      // one per field
  Location location;
};

// One field of an input object literal. A named struct rather than a pair:
// a pair's members must be complete where the vector above is declared.
struct AstObjectField {
  std::string name;
  AstValue value;
};

struct Argument {
  std::string name;
  AstValue value;
  Location location;
};

struct Directive {
  std::string name;
  std::vector<Argument> arguments;
  Location location;
};

// A type reference: a name, a list of a type, or a non-null type.
struct TypeRef {
  enum class Kind : unsigned char { kNamed, kList, kNonNull } kind = Kind::kNamed;
  std::string name;               // kNamed
  std::shared_ptr<TypeRef> of;    // kList, kNonNull
  Location location;

  std::string ToString() const {
    if (kind == Kind::kList) return "[" + of->ToString() + "]";
    if (kind == Kind::kNonNull) return of->ToString() + "!";
    return name;
  }
};

struct Selection;

struct SelectionSet {
  std::vector<Selection> items;
  Location location;
};

struct Selection {
  enum class Kind : unsigned char { kField, kFragmentSpread, kInlineFragment } kind = Kind::kField;
  std::string alias;  // empty when none
  std::string name;   // field name or fragment name
  std::vector<Argument> arguments;
  std::vector<Directive> directives;
  std::string type_condition;  // inline fragment; empty when none
  SelectionSet selection_set;  // empty items when none
  bool has_selection_set = false;
  Location location;

  const std::string& ResponseKey() const { return alias.empty() ? name : alias; }
};

struct VariableDefinition {
  std::string name;
  TypeRef type;
  std::optional<AstValue> default_value;
  std::vector<Directive> directives;
  Location location;
};

struct OperationDefinition {
  std::string operation;  // "query", "mutation" or "subscription"
  std::string name;       // empty when anonymous
  std::vector<VariableDefinition> variables;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Location location;
};

struct FragmentDefinition {
  std::string name;
  std::string type_condition;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Location location;
};

// Type-system definitions, as written in SDL.
struct InputValueDefinition {
  std::string description;
  bool has_description = false;
  std::string name;
  TypeRef type;
  std::optional<AstValue> default_value;
  std::vector<Directive> directives;
  Location location;
};

struct FieldDefinition {
  std::string description;
  bool has_description = false;
  std::string name;
  std::vector<InputValueDefinition> arguments;
  TypeRef type;
  std::vector<Directive> directives;
  Location location;
};

struct TypeDefinition {
  // "scalar", "type", "interface", "union", "enum", "input", "schema",
  // "directive"; extensions are refused by the parser.
  std::string keyword;
  std::string description;
  bool has_description = false;
  std::string name;
  std::vector<std::string> interfaces;
  std::vector<Directive> directives;
  std::vector<FieldDefinition> fields;               // type, interface
  std::vector<InputValueDefinition> input_fields;    // input; directive arguments
  std::vector<std::string> union_members;            // union (refused by schemas)
  struct EnumValue {
    std::string description;
    bool has_description = false;
    std::string name;
    std::vector<Directive> directives;
  };
  std::vector<EnumValue> enum_values;
  std::vector<std::pair<std::string, std::string>> root_types;  // schema: operation -> type
  std::vector<std::string> directive_locations;                 // directive
  bool repeatable = false;                                       // directive
  Location location;
};

struct Document {
  std::vector<OperationDefinition> operations;
  std::vector<FragmentDefinition> fragments;
  std::vector<TypeDefinition> types;
  // Order of definitions as written: kind (0 operation, 1 fragment, 2 type)
  // and index into its vector.
  std::vector<std::pair<int, std::size_t>> order;
};

}  // namespace zv::platform::graphql
