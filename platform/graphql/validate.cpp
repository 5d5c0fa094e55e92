#include "platform/graphql/validate.h"

#include <fmt/format.h>
#include <map>
#include <set>
#include <unordered_map>

#include "platform/graphql/coerce.h"

namespace zv::platform::graphql {
namespace {

struct StopValidating {};

// A variable used at a position of the document.
struct Usage {
  std::string name;
  const Type* type;        // the type the position expects
  bool position_has_default;
  Location location;
};

const char* DirectiveLocationOf(const Selection& s) {
  switch (s.kind) {
    case Selection::Kind::kField: return "FIELD";
    case Selection::Kind::kFragmentSpread: return "FRAGMENT_SPREAD";
    case Selection::Kind::kInlineFragment: return "INLINE_FRAGMENT";
  }
  return "FIELD";
}

// True when a value of type `sub` may flow where `super` is expected.
bool SubTypeOf(const Type* sub, const Type* super) {
  if (sub == super) return true;
  if (super->kind == TypeKind::kNonNull) {
    if (sub->kind == TypeKind::kNonNull) return SubTypeOf(sub->of, super->of);
    return false;
  }
  if (sub->kind == TypeKind::kNonNull) return SubTypeOf(sub->of, super);
  if (super->kind == TypeKind::kList) return sub->kind == TypeKind::kList && SubTypeOf(sub->of, super->of);
  if (sub->kind == TypeKind::kList) return false;
  return sub == super;
}

// Structural equality of two literals (argument comparison of merged fields).
bool SameLiteral(const AstValue& a, const AstValue& b) {
  if (a.kind != b.kind || a.text != b.text || a.boolean != b.boolean || a.items.size() != b.items.size() ||
      a.fields.size() != b.fields.size())
    return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!SameLiteral(a.items[i], b.items[i])) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].name != b.fields[i].name || !SameLiteral(a.fields[i].value, b.fields[i].value)) return false;
  return true;
}

bool SameArguments(const std::vector<Argument>& a, const std::vector<Argument>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& x : a) {
    bool found = false;
    for (const auto& y : b)
      if (x.name == y.name && SameLiteral(x.value, y.value)) found = true;
    if (!found) return false;
  }
  return true;
}

// Return types that may share one response key.
bool SameShape(const Type* a, const Type* b) {
  if ((a->kind == TypeKind::kNonNull) != (b->kind == TypeKind::kNonNull)) return false;
  if (a->kind == TypeKind::kNonNull) return SameShape(a->of, b->of);
  if ((a->kind == TypeKind::kList) != (b->kind == TypeKind::kList)) return false;
  if (a->kind == TypeKind::kList) return SameShape(a->of, b->of);
  if (a->IsLeaf() || b->IsLeaf()) return a == b;
  return true;
}

class Validator {
 public:
  Validator(const Schema& schema, const Document& doc, const ValidationOptions& opts)
      : schema_(schema), doc_(doc), opts_(opts) {}

  std::vector<GraphError> Run() {
    try {
      Definitions();
      if (errors_.empty()) {
        for (const auto& f : doc_.fragments) {
          current_usages_ = &fragment_usages_[f.name];
          current_spreads_ = &fragment_spreads_[f.name];
          const Type* t = schema_.FindType(f.type_condition);
          Directives(f.directives, "FRAGMENT_DEFINITION");
          if (t != nullptr && t->kind == TypeKind::kObject) SelectionSetRule(f.selection_set, t);
        }
        for (const auto& op : doc_.operations) Operation(op);
        Fragments();
      }
    } catch (const StopValidating&) {
    }
    return std::move(errors_);
  }

 private:
  void Report(std::string msg, std::vector<Location> locs) {
    if (errors_.size() >= opts_.max_errors) throw StopValidating{};
    GraphError e;
    e.message = std::move(msg);
    e.locations = std::move(locs);
    errors_.push_back(std::move(e));
  }

  // Executable definitions, operation names, fragment names and types.
  void Definitions() {
    if (doc_.fragments.size() > opts_.max_fragments) {
      Report(fmt::format("The document holds more than {} fragments.", opts_.max_fragments), {doc_.fragments[0].location});
      throw StopValidating{};
    }
    for (const auto& t : doc_.types) {
      std::string what = t.keyword == "schema" ? "schema" : (t.keyword == "directive" ? "@" + t.name : t.name);
      Report(fmt::format("The \"{}\" definition is not executable.", what), {t.location});
    }
    std::map<std::string, Location> names;
    for (const auto& op : doc_.operations) {
      if (op.name.empty()) {
        if (doc_.operations.size() > 1)
          Report("This anonymous operation must be the only defined operation.", {op.location});
      } else if (auto [it, fresh] = names.emplace(op.name, op.location); !fresh) {
        Report(fmt::format("There can be only one operation named \"{}\".", op.name), {it->second, op.location});
      }
    }
    std::map<std::string, Location> frags;
    for (const auto& f : doc_.fragments) {
      if (auto [it, fresh] = frags.emplace(f.name, f.location); !fresh)
        Report(fmt::format("There can be only one fragment named \"{}\".", f.name), {it->second, f.location});
      const Type* t = schema_.FindType(f.type_condition);
      if (t == nullptr) Report(fmt::format("Unknown type \"{}\".", f.type_condition), {f.location});
      else if (t->kind != TypeKind::kObject)
        Report(fmt::format("Fragment \"{}\" cannot condition on non composite type \"{}\".", f.name, f.type_condition),
               {f.location});
      fragments_[f.name] = &f;
    }
  }

  void Operation(const OperationDefinition& op) {
    current_usages_ = &op_usages_;
    current_spreads_ = &op_spreads_;
    op_usages_.clear();
    op_spreads_.clear();
    Directives(op.directives, "QUERY");
    std::map<std::string, const VariableDefinition*> defined;
    for (const auto& v : op.variables) {
      if (!defined.emplace(v.name, &v).second)
        Report(fmt::format("There can be only one variable named \"${}\".", v.name), {v.location});
      const Type* t = ResolveTypeRef(schema_, v.type);
      if (t == nullptr) {
        Report(fmt::format("Unknown type \"{}\".", v.type.ToString()), {v.type.location});
        continue;
      }
      if (!t->IsInput())
        Report(fmt::format("Variable \"${}\" cannot be non-input type \"{}\".", v.name, t->ToString()), {v.location});
      else if (v.default_value) {
        std::string why;
        if (!LiteralFits(t, *v.default_value, &why)) Report(why, {v.default_value->location});
      }
      Directives(v.directives, "VARIABLE_DEFINITION");
    }
    if (op.operation != "query") return;
    SelectionSetRule(op.selection_set, schema_.query_type());
    // Variables used through fragments, transitively.
    std::vector<Usage> usages = op_usages_;
    std::set<std::string> seen;
    std::vector<std::string> stack(op_spreads_.begin(), op_spreads_.end());
    while (!stack.empty()) {
      std::string f = std::move(stack.back());
      stack.pop_back();
      if (!seen.insert(f).second) continue;
      used_fragments_.insert(f);
      const auto& u = fragment_usages_[f];
      usages.insert(usages.end(), u.begin(), u.end());
      for (const auto& s : fragment_spreads_[f]) stack.push_back(s);
    }
    std::set<std::string> used;
    for (const auto& u : usages) {
      used.insert(u.name);
      auto it = defined.find(u.name);
      if (it == defined.end()) {
        std::string where = op.name.empty() ? "" : fmt::format(" by operation \"{}\"", op.name);
        Report(fmt::format("Variable \"${}\" is not defined{}.", u.name, where), {u.location, op.location});
        continue;
      }
      const Type* vt = ResolveTypeRef(schema_, it->second->type);
      if (vt == nullptr || u.type == nullptr) continue;
      bool has_default = it->second->default_value && it->second->default_value->kind != AstValueKind::kNull;
      const Type* loc_type = u.type;
      if (loc_type->kind == TypeKind::kNonNull && vt->kind != TypeKind::kNonNull &&
          (has_default || u.position_has_default))
        loc_type = loc_type->of;
      if (!SubTypeOf(vt, loc_type))
        Report(fmt::format("Variable \"${}\" of type \"{}\" used in position expecting type \"{}\".", u.name,
                           vt->ToString(), u.type->ToString()),
               {it->second->location, u.location});
    }
    for (const auto& v : op.variables)
      if (!used.contains(v.name)) {
        std::string where = op.name.empty() ? "" : fmt::format(" in operation \"{}\"", op.name);
        Report(fmt::format("Variable \"${}\" is never used{}.", v.name, where), {v.location});
      }
    if (opts_.max_depth > 0) {
      std::set<std::string> visiting;
      std::size_t depth = Depth(op.selection_set, visiting);
      if (depth > opts_.max_depth)
        Report(fmt::format("The query exceeds the maximum depth of {}.", opts_.max_depth), {op.location});
    }
  }

  // Depth in nested fields, fragments expanded; each fragment's depth is
  // computed once, and a cycle (reported elsewhere) counts nothing more.
  std::size_t Depth(const SelectionSet& set, std::set<std::string>& visiting) {
    std::size_t best = 0;
    for (const auto& s : set.items) {
      switch (s.kind) {
        case Selection::Kind::kField:
          best = std::max(best, 1 + (s.has_selection_set ? Depth(s.selection_set, visiting) : 0));
          break;
        case Selection::Kind::kInlineFragment: best = std::max(best, Depth(s.selection_set, visiting)); break;
        case Selection::Kind::kFragmentSpread: {
          auto memo = depth_memo_.find(s.name);
          if (memo != depth_memo_.end()) {
            best = std::max(best, memo->second);
            break;
          }
          auto it = fragments_.find(s.name);
          if (it == fragments_.end() || visiting.contains(s.name)) break;
          visiting.insert(s.name);
          std::size_t d = Depth(it->second->selection_set, visiting);
          visiting.erase(s.name);
          depth_memo_[s.name] = d;
          best = std::max(best, d);
          break;
        }
      }
    }
    return best;
  }

  void Fragments() {
    for (const auto& f : doc_.fragments)
      if (!used_fragments_.contains(f.name))
        Report(fmt::format("Fragment \"{}\" is never used.", f.name), {f.location});
    // Cycles: depth-first search over spreads.
    std::map<std::string, int> state;  // 1 visiting, 2 done
    for (const auto& f : doc_.fragments) Cycle(f.name, state);
  }

  void Cycle(const std::string& name, std::map<std::string, int>& state) {
    if (state[name] != 0) return;
    state[name] = 1;
    for (const auto& s : fragment_spreads_[name]) {
      if (state[s] == 1) {
        Report(fmt::format("Cannot spread fragment \"{}\" within itself.", s), {fragments_.at(s)->location});
        continue;
      }
      if (fragments_.contains(s)) Cycle(s, state);
    }
    state[name] = 2;
  }

  void Directives(const std::vector<Directive>& ds, const char* location) {
    std::set<std::string> seen;
    for (const auto& d : ds) {
      const DirectiveDef* def = schema_.FindDirective(d.name);
      if (def == nullptr) {
        Report(fmt::format("Unknown directive \"@{}\".", d.name), {d.location});
        continue;
      }
      bool allowed = false;
      for (const auto& l : def->locations)
        if (l == location) allowed = true;
      if (!allowed) Report(fmt::format("Directive \"@{}\" may not be used on {}.", d.name, location), {d.location});
      if (!def->repeatable && !seen.insert(d.name).second)
        Report(fmt::format("The directive \"@{}\" can only be used once at this location.", d.name), {d.location});
      Arguments(d.arguments, def->args, fmt::format("Directive \"@{}\"", d.name), d.location);
    }
  }

  void Arguments(const std::vector<Argument>& given, const std::vector<InputValue>& defs, const std::string& owner,
                 Location owner_loc) {
    std::set<std::string> seen;
    for (const auto& a : given) {
      if (!seen.insert(a.name).second)
        Report(fmt::format("There can be only one argument named \"{}\".", a.name), {a.location});
      const InputValue* def = nullptr;
      for (const auto& d : defs)
        if (d.name == a.name) def = &d;
      if (def == nullptr) {
        Report(fmt::format("Unknown argument \"{}\" on {}.", a.name, owner), {a.location});
        continue;
      }
      ValueRule(a.value, def->type, def->default_value.has_value());
    }
    for (const auto& d : defs) {
      if (d.type->kind != TypeKind::kNonNull || d.default_value) continue;
      if (!seen.contains(d.name))
        Report(fmt::format("{} argument \"{}\" of type \"{}\" is required, but it was not provided.", owner, d.name,
                           d.type->ToString()),
               {owner_loc});
    }
  }

  // Literal values against their expected type; variables are recorded.
  void ValueRule(const AstValue& v, const Type* type, bool has_default) {
    Record(v, type, has_default);
    Uniqueness(v);
    std::string why;
    if (!LiteralFits(type, v, &why)) Report(why.empty() ? "Invalid value." : why, {v.location});
  }

  void Uniqueness(const AstValue& v) {
    if (v.kind == AstValueKind::kObject) {
      std::set<std::string> seen;
      for (std::size_t i = 0; i < v.fields.size(); ++i) {
        if (!seen.insert(v.fields[i].name).second)
          Report(fmt::format("There can be only one input field named \"{}\".", v.fields[i].name),
                 {v.field_locations[i]});
        Uniqueness(v.fields[i].value);
      }
    }
    for (const auto& item : v.items) Uniqueness(item);
  }

  void Record(const AstValue& v, const Type* type, bool has_default) {
    if (type == nullptr) return;
    switch (v.kind) {
      case AstValueKind::kVariable: current_usages_->push_back({v.text, type, has_default, v.location}); return;
      case AstValueKind::kList: {
        const Type* t = type->kind == TypeKind::kNonNull ? type->of : type;
        const Type* item = t->kind == TypeKind::kList ? t->of : nullptr;
        for (const auto& i : v.items) Record(i, item, false);
        return;
      }
      case AstValueKind::kObject: {
        const Type* t = type->Named();
        if (t->kind != TypeKind::kInputObject) return;
        for (const auto& [k, fv] : v.fields)
          if (const InputValue* f = t->FindInputField(k)) Record(fv, f->type, f->default_value.has_value());
        return;
      }
      default: return;
    }
  }

  void SelectionSetRule(const SelectionSet& set, const Type* parent) {
    for (const auto& s : set.items) {
      Directives(s.directives, DirectiveLocationOf(s));
      switch (s.kind) {
        case Selection::Kind::kField: FieldRule(s, parent); break;
        case Selection::Kind::kInlineFragment: {
          const Type* t = parent;
          if (!s.type_condition.empty()) {
            t = schema_.FindType(s.type_condition);
            if (t == nullptr) {
              Report(fmt::format("Unknown type \"{}\".", s.type_condition), {s.location});
              break;
            }
            if (t->kind != TypeKind::kObject) {
              Report(fmt::format("Fragment cannot condition on non composite type \"{}\".", s.type_condition),
                     {s.location});
              break;
            }
            if (t != parent)
              Report(fmt::format("Fragment cannot be spread here as objects of type \"{}\" can never be of type \"{}\".",
                                 parent->name, t->name),
                     {s.location});
          }
          SelectionSetRule(s.selection_set, t);
          break;
        }
        case Selection::Kind::kFragmentSpread: {
          current_spreads_->insert(s.name);
          auto it = fragments_.find(s.name);
          if (it == fragments_.end()) {
            Report(fmt::format("Unknown fragment \"{}\".", s.name), {s.location});
            break;
          }
          const Type* t = schema_.FindType(it->second->type_condition);
          if (t != nullptr && t->kind == TypeKind::kObject && t != parent)
            Report(fmt::format("Fragment \"{}\" cannot be spread here as objects of type \"{}\" can never be of type \"{}\".",
                               s.name, parent->name, t->name),
                   {s.location});
          break;
        }
      }
    }
    Overlaps(set, parent);
  }

  const Field* Lookup(const Type* parent, const std::string& name) const {
    if (name == "__typename") return schema_.typename_meta_field();
    if (parent == schema_.query_type()) {
      if (name == "__schema") return schema_.schema_meta_field();
      if (name == "__type") return schema_.type_meta_field();
    }
    return parent->FindField(name);
  }

  void FieldRule(const Selection& s, const Type* parent) {
    const Field* f = Lookup(parent, s.name);
    if (f == nullptr) {
      Report(fmt::format("Cannot query field \"{}\" on type \"{}\".", s.name, parent->name), {s.location});
      return;
    }
    Arguments(s.arguments, f->args, fmt::format("Field \"{}.{}\"", parent->name, s.name), s.location);
    const Type* named = f->type->Named();
    if (named->IsLeaf()) {
      if (s.has_selection_set)
        Report(fmt::format("Field \"{}\" must not have a selection since type \"{}\" has no subfields.", s.name,
                           f->type->ToString()),
               {s.selection_set.location});
      return;
    }
    if (!s.has_selection_set) {
      Report(fmt::format("Field \"{}\" of type \"{}\" must have a selection of subfields. Did you mean \"{} {{ ... }}\"?",
                         s.name, f->type->ToString(), s.name),
             {s.location});
      return;
    }
    SelectionSetRule(s.selection_set, named);
  }

  using FieldMap = std::map<std::string, std::vector<std::pair<const Selection*, const Type*>>>;

  // Fields that share a response key within one selection set must be the
  // same field with the same arguments and a compatible type, and their
  // sub-selections, merged, must obey the same rule.
  void Overlaps(const SelectionSet& set, const Type* parent) {
    FieldMap by_key;
    std::set<std::string> expanded;
    Flatten(set, parent, by_key, expanded);
    CheckMerge(by_key);
  }

  void CheckMerge(const FieldMap& by_key) {
    for (const auto& [key, list] : by_key) {
      if (list.size() < 2) continue;
      const auto& [a, ta] = list.front();
      const Field* fa = Lookup(ta, a->name);
      bool conflict = false;
      for (std::size_t i = 1; i < list.size() && !conflict; ++i) {
        const auto& [b, tb] = list[i];
        const Field* fb = Lookup(tb, b->name);
        std::string why;
        if (a->name != b->name) why = fmt::format("\"{}\" and \"{}\" are different fields", a->name, b->name);
        else if (!SameArguments(a->arguments, b->arguments)) why = "they have differing arguments";
        else if (fa != nullptr && fb != nullptr && !SameShape(fa->type, fb->type))
          why = fmt::format("they return conflicting types \"{}\" and \"{}\"", fa->type->ToString(), fb->type->ToString());
        if (why.empty()) continue;
        conflict = true;
        if (!reported_merges_.emplace(a, b).second) continue;
        Report(fmt::format("Fields \"{}\" conflict because {}. Use different aliases on the fields to fetch both if "
                           "this was intentional.",
                           key, why),
               {a->location, b->location});
      }
      if (conflict || fa == nullptr || fa->type->Named()->kind != TypeKind::kObject) continue;
      // The same field selected more than once: its selections merge.
      FieldMap sub;
      std::set<std::string> expanded;
      std::size_t sets = 0;
      for (const auto& [sel, t] : list) {
        if (!sel->has_selection_set) continue;
        ++sets;
        Flatten(sel->selection_set, fa->type->Named(), sub, expanded);
      }
      if (sets > 1) CheckMerge(sub);
    }
  }

  void Flatten(const SelectionSet& set, const Type* parent,
               std::map<std::string, std::vector<std::pair<const Selection*, const Type*>>>& out,
               std::set<std::string>& expanded) {
    for (const auto& s : set.items) {
      switch (s.kind) {
        case Selection::Kind::kField:
          if (++merge_work_ > opts_.max_merge_work) {
            Report("The document is too complex to validate.", {s.location});
            throw StopValidating{};
          }
          out[s.ResponseKey()].emplace_back(&s, parent);
          break;
        case Selection::Kind::kInlineFragment: {
          const Type* t = s.type_condition.empty() ? parent : schema_.FindType(s.type_condition);
          if (t == parent) Flatten(s.selection_set, parent, out, expanded);
          break;
        }
        case Selection::Kind::kFragmentSpread: {
          auto it = fragments_.find(s.name);
          if (it == fragments_.end() || !expanded.insert(s.name).second) break;
          if (schema_.FindType(it->second->type_condition) == parent)
            Flatten(it->second->selection_set, parent, out, expanded);
          break;
        }
      }
    }
  }

  const Schema& schema_;
  const Document& doc_;
  const ValidationOptions& opts_;
  std::vector<GraphError> errors_;
  std::unordered_map<std::string, const FragmentDefinition*> fragments_;
  std::unordered_map<std::string, std::vector<Usage>> fragment_usages_;
  std::unordered_map<std::string, std::set<std::string>> fragment_spreads_;
  std::vector<Usage> op_usages_;
  std::set<std::string> op_spreads_;
  std::vector<Usage>* current_usages_ = nullptr;
  std::set<std::string>* current_spreads_ = nullptr;
  std::set<std::string> used_fragments_;
  std::unordered_map<std::string, std::size_t> depth_memo_;
  std::size_t merge_work_ = 0;
  std::set<std::pair<const Selection*, const Selection*>> reported_merges_;
};

}  // namespace

const Type* ResolveTypeRef(const Schema& schema, const TypeRef& ref) {
  switch (ref.kind) {
    case TypeRef::Kind::kNamed: return schema.FindType(ref.name);
    case TypeRef::Kind::kList: {
      const Type* of = ResolveTypeRef(schema, *ref.of);
      return of == nullptr ? nullptr : schema.ListOf(of);
    }
    case TypeRef::Kind::kNonNull: {
      const Type* of = ResolveTypeRef(schema, *ref.of);
      return of == nullptr ? nullptr : schema.NonNullOf(of);
    }
  }
  return nullptr;
}

std::vector<GraphError> Validate(const Schema& schema, const Document& doc, const ValidationOptions& options) {
  return Validator(schema, doc, options).Run();
}

}  // namespace zv::platform::graphql
