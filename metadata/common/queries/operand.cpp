#include "metadata/common/queries/operand.h"

namespace zv::metadata::common::queries {

Operand Operand::ListOf(List items) {
  Operand o;
  o.v_ = std::make_shared<List>(std::move(items));
  return o;
}

Operand Operand::MapOf(Map entries) {
  Operand o;
  o.v_ = std::make_shared<Map>(std::move(entries));
  return o;
}

Operand Operand::Sort(SortArgument argument) {
  Operand o;
  o.v_ = std::make_shared<const SortArgument>(std::move(argument));
  return o;
}

Operand Operand::Alternatives(List items) {
  Operand o;
  o.v_ = AlternativeList{std::make_shared<List>(std::move(items))};
  return o;
}

Operand::Kind Operand::kind() const {
  switch (v_.index()) {
    case 0: return Kind::kNull;
    case 1: return Kind::kBool;
    case 2: return Kind::kInt;
    case 3: return Kind::kDouble;
    case 4: return Kind::kText;
    case 5: return Kind::kList;
    case 6: return Kind::kMap;
    case 7: return Kind::kSort;
    default: return Kind::kAlternatives;
  }
}

const std::shared_ptr<Operand::List>& Operand::list() const {
  if (auto* alt = std::get_if<AlternativeList>(&v_)) return alt->items;
  return std::get<std::shared_ptr<List>>(v_);
}

}  // namespace zv::metadata::common::queries
