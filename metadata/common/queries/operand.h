// Operand: one criterion value of a search as decoded from a request: null,
// a boolean, a number, a text, a list, a map from operator names to
// operands, a sort marker, or several alternatives for one field.
//
// Lists, maps and sort markers are shared by copies (a copied operand sees
// changes made through the original), as a query and its clone share their
// operands. Not synchronised: a shared operand must not change while
// another task reads it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zv::metadata::common::queries {

struct SortArgument;

class Operand {
 public:
  using List = std::vector<Operand>;
  using Map = std::map<std::string, Operand>;
  enum class Kind : unsigned char { kNull, kBool, kInt, kDouble, kText, kList, kMap, kSort, kAlternatives };

  Operand() = default;  // null
  Operand(bool b) : v_(b) {}
  Operand(int i) : v_(std::int64_t{i}) {}
  Operand(std::int64_t i) : v_(i) {}
  Operand(double d) : v_(d) {}
  Operand(std::string s) : v_(std::move(s)) {}
  Operand(const char* s) : v_(std::string(s)) {}

  static Operand ListOf(List items);
  static Operand MapOf(Map entries);
  // Marks the field as a sort column; `argument` carries its own operand.
  static Operand Sort(SortArgument argument);
  // Several operands for one field, each giving its own conditions: ORed
  // under "$or" ({"$or": [{"name": "a"}, {"name": "b"}]}).
  static Operand Alternatives(List items);

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  // The stored value; call only for the matching kind().
  bool boolean() const { return std::get<bool>(v_); }
  std::int64_t integer() const { return std::get<std::int64_t>(v_); }
  double number() const { return std::get<double>(v_); }
  const std::string& text() const { return std::get<std::string>(v_); }
  // The shared list of kList and kAlternatives, and the shared map.
  const std::shared_ptr<List>& list() const;
  const std::shared_ptr<Map>& map() const { return std::get<std::shared_ptr<Map>>(v_); }
  const SortArgument& sort() const { return *std::get<std::shared_ptr<const SortArgument>>(v_); }

 private:
  struct AlternativeList {
    std::shared_ptr<List> items;
  };
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<List>, std::shared_ptr<Map>,
               std::shared_ptr<const SortArgument>, AlternativeList>
      v_;
};

// "ascending" or "descending".
using SortDirection = std::string;
inline const SortDirection kAscending = "ascending";
inline const SortDirection kDescending = "descending";

struct SortArgument {
  SortDirection Direction;
  Operand WhereArgument;  // null when the field is only sorted on
};

}  // namespace zv::metadata::common::queries
