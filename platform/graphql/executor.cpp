#include "platform/graphql/executor.h"

#include <execinfo.h>

#include <atomic>
#include <climits>
#include <cstring>

#include <deque>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

#include "platform/graphql/coerce.h"
#include "platform/graphql/introspection.h"

namespace zv::platform::graphql {
namespace {

using ojson = nlohmann::ordered_json;

struct CollectedField {
  std::string key;
  std::vector<const Selection*> nodes;
  const Field* def = nullptr;
  const Type* parent_type = nullptr;
  // Arguments, coerced on first use (the same for every object of a request).
  bool args_done = false;
  std::shared_ptr<const Record> args;
  std::optional<Error> args_error;
  // Where the member was in the last parent record: records of one shape
  // keep their members in one order.
  std::size_t member_hint = 0;
  // Sub-selections merged over all nodes, collected on first use, and the
  // answer text their keys take in one object ({"key":...,}).
  std::unique_ptr<std::vector<CollectedField>> sub;
  std::size_t sub_key_bytes = 0;
};

// The answer text that the keys of `fields` take in one object, a "null"
// in each place included.
std::size_t KeyBytes(const std::vector<CollectedField>& fields) {
  std::size_t n = 2;
  for (const auto& f : fields) n += f.key.size() + 8;
  return n;
}

// One position of the result tree, kept small: a request may lay out the
// whole budget of them. Children never move once sized, so the executor may
// keep pointers to them while resolvers run. A leaf's JSON text lives in
// the run's one text of leaves.
struct Out {
  enum class K : unsigned char { kUnset, kNull, kLeaf, kObject, kList };
  K k = K::kUnset;
  std::uint32_t size = 0;  // children, or the leaf text's length
  union {
    const std::vector<CollectedField>* keys = nullptr;  // an object's
    std::size_t leaf_at;                                // a leaf's text in the run's leaves
  };
  std::unique_ptr<Out[]> children;

  void Size(std::size_t n) {
    children = std::make_unique<Out[]>(n);
    size = static_cast<std::uint32_t>(n);
  }
};

// An object or list of the result: the unit that a null in a non-null
// position wipes out.
struct Container {
  Container* parent = nullptr;
  Out* slot = nullptr;
  // This container's own path element: a response key, or a list index.
  union {
    const std::string* key = nullptr;
    std::int64_t index;
  };
  bool keyed = false;
  bool nullable = true;
  bool dead = false;
};

std::string CaughtStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names != nullptr; ++i) {
    if (out.size() + std::strlen(names[i]) + 1 > 65536) break;
    out += names[i];
    out += '\n';
  }
  std::free(names);
  return out;
}

const Record& EmptyRecord() {
  static const Record empty;
  return empty;
}

using PanicHook = std::function<void(const ResolveInfo&, const std::string&, const std::string&)>;

// Calls a resolver, turning an exception into the field's error.
FieldResult Call(const Resolver& r, const ResolveParams& p, const PanicHook& on_panic) {
  try {
    return r.fn(p);
  } catch (const std::exception& e) {
    if (on_panic) on_panic(p.info, e.what(), CaughtStack());
    return Error(e.what());
  } catch (...) {
    if (on_panic) on_panic(p.info, "unknown exception", CaughtStack());
    return Error("unknown exception");
  }
}

// Mailbox of a request: results that other threads hand back.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::uint64_t, Result<Value>>> items;  // guarded by mu
  bool ended = false;                                         // guarded by mu
  // The request answered: jobs not yet started skip their resolver.
  std::atomic<bool> closed{false};

  void Post(std::uint64_t id, Result<Value> r) {
    {
      std::lock_guard lk(mu);
      items.emplace_back(id, std::move(r));
    }
    cv.notify_one();
  }
};

class Run {
 public:
  Run(const std::shared_ptr<const Schema>& schema, const ExecutorOptions& opts, const Document& doc,
      const OperationDefinition& op, Record vars, const Value& root, const zv::Context& ctx)
      : schema_holder_(schema), schema_(*schema), opts_(opts), doc_(doc), op_(op), vars_(std::move(vars)),
        root_value_(root), ctx_(ctx), inbox_(std::make_shared<Inbox>()) {
    for (const auto& f : doc_.fragments) fragments_[f.name] = &f;
  }

  ~Run() { inbox_->closed = true; }

  Response Go() {
    Container* root = NewContainer(nullptr, nullptr, -1, &root_out_, true);
    root_fields_ = Collect(schema_.query_type(), {&op_.selection_set});
    if (Charge(root_fields_.size(), KeyBytes(root_fields_))) {
      root_out_.k = Out::K::kObject;
      root_out_.keys = &root_fields_;
      root_out_.Size(root_fields_.size());
      ExecuteFields(root, root_fields_, root_value_, schema_.query_type());
      Drain();
      if (!pending_.empty() || !deferred_.empty()) Abandon();
    }
    Response r;
    if (over_budget_) {
      FreeResult();
      r.errors.push_back(std::move(*over_budget_));
      return r;
    }
    r.data_json.emplace();
    if (root->dead) {
      *r.data_json = "null";
    } else {
      r.data_json->reserve(bytes_);
      Write(root_out_, *r.data_json);
      leaves_.clear();
      leaves_.shrink_to_fit();
    }
    r.errors = std::move(errors_);
    return r;
  }

 private:
  // ---- the budget ----

  // Counts `nodes` positions and `bytes` of answer text. False once the
  // request is past its budget: it is refused then, and nothing more runs.
  bool Charge(std::size_t nodes, std::size_t bytes) {
    if (over_budget_) return false;
    nodes_ += nodes;
    bytes_ += bytes;
    const ResultBudget& b = opts_.budget;
    if (b.max_nodes != 0 && nodes_ > b.max_nodes) {
      Refuse(BudgetExceeded::Limit::kNodes, b.max_nodes,
             fmt::format("The result would hold more than {} fields and list elements.", b.max_nodes));
    } else if (b.max_bytes != 0 && bytes_ > b.max_bytes) {
      Refuse(BudgetExceeded::Limit::kBytes, b.max_bytes,
             fmt::format("The answer would be longer than {} bytes.", b.max_bytes));
    }
    return !over_budget_;
  }

  void Refuse(BudgetExceeded::Limit limit, std::size_t max, std::string message) {
    auto detail = std::make_shared<BudgetExceeded>();
    detail->limit = limit;
    detail->max = max;
    GraphError e;
    e.cause = Error(message, ErrorKind::kInvalidArgument).WithDetail(std::move(detail));
    e.message = std::move(message);
    over_budget_ = std::move(e);
    // Nothing waits any more: what resolvers answer later goes nowhere.
    pending_.clear();
    deferred_.clear();
  }

  // Drops the result tree and everything that points into it.
  void FreeResult() {
    pending_.clear();
    deferred_.clear();
    errors_.clear();
    errors_.shrink_to_fit();
    root_out_ = Out();
    leaves_.clear();
    leaves_.shrink_to_fit();
    containers_.clear();
    containers_.shrink_to_fit();
  }

  // Waits for pending resolvers; stops early when the context ends.
  void Drain() {
    auto wake = ctx_.OnDone([inbox = inbox_] {
      {
        std::lock_guard lk(inbox->mu);
        inbox->ended = true;
      }
      inbox->cv.notify_all();
    });
    while (!pending_.empty()) {
      std::pair<std::uint64_t, Result<Value>> item{0, Value()};
      {
        std::unique_lock lk(inbox_->mu);
        inbox_->cv.wait(lk, [&] { return !inbox_->items.empty() || inbox_->ended; });
        if (inbox_->items.empty()) return;
        item = std::move(inbox_->items.front());
        inbox_->items.pop_front();
      }
      auto it = pending_.find(item.first);
      if (it == pending_.end()) continue;
      Pending p = std::move(it->second);
      pending_.erase(it);
      --in_flight_;
      if (!Dead(p.obj)) Resolved(p.obj, p.index, *p.cf, std::move(item.second));
      StartDeferred();
    }
  }

  void StartDeferred() {
    while (!deferred_.empty() && in_flight_ < opts_.max_in_flight) {
      auto fn = std::move(deferred_.front());
      deferred_.pop_front();
      fn();
    }
  }

  // The context ended: whatever still waits fails with its error.
  void Abandon() {
    Error err = ctx_.Err().value_or(Error("request ended", ErrorKind::kCanceled));
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending)
      if (!Dead(p.obj)) FieldError(p.obj, p.index, *p.cf, err);
    auto deferred = std::move(deferred_);
    deferred_.clear();
    abandoned_ = true;
    for (auto& fn : deferred) fn();
  }

  Container* NewContainer(Container* parent, const std::string* key, std::int64_t index, Out* slot, bool nullable) {
    Container& c = containers_.emplace_back();
    c.parent = parent;
    c.keyed = key != nullptr;
    if (c.keyed) c.key = key;
    else c.index = index;
    c.slot = slot;
    c.nullable = nullable;
    return &c;
  }

  static bool Dead(const Container* c) {
    for (; c != nullptr; c = c->parent)
      if (c->dead) return true;
    return false;
  }

  void Kill(Container* c) {
    if (c->dead) return;
    c->dead = true;
    if (c->parent != nullptr) NullAt(c->parent, c->slot, c->nullable);
  }

  void NullAt(Container* owner, Out* slot, bool nullable) {
    if (nullable) slot->k = Out::K::kNull;
    else Kill(owner);
  }

  static std::size_t PathLength(const Container* c) {
    std::size_t n = 1;
    for (; c != nullptr; c = c->parent) ++n;
    return n;
  }

  static void PathOf(const Container* c, std::vector<PathElement>& out) {
    if (c == nullptr || c->parent == nullptr) return;
    PathOf(c->parent, out);
    if (c->keyed) out.emplace_back(*c->key);
    else out.emplace_back(c->index);
  }

  void AddError(std::string message, const CollectedField& cf, const Container* owner, const std::string* key,
                std::int64_t index, std::optional<Error> cause) {
    // The error's text in the answer: message, locations, path.
    if (!Charge(0, message.size() + 32 * (cf.nodes.size() + 1) + 16 * PathLength(owner))) return;
    GraphError e;
    e.message = std::move(message);
    for (const Selection* n : cf.nodes) e.locations.push_back(n->location);
    PathOf(owner, e.path);
    if (key != nullptr) e.path.emplace_back(*key);
    else e.path.emplace_back(index);
    e.cause = std::move(cause);
    errors_.push_back(std::move(e));
  }

  void FieldError(Container* obj, std::size_t i, const CollectedField& cf, const Error& err) {
    AddError(err.Text(), cf, obj, &cf.key, -1, err);
    NullAt(obj, &obj->slot->children[i], cf.def->type->kind != TypeKind::kNonNull);
  }

  // ---- collecting fields ----

  bool Included(const std::vector<Directive>& ds) {
    for (const auto& d : ds) {
      if (d.name != "skip" && d.name != "include") continue;
      bool flag = false;
      for (const auto& a : d.arguments) {
        if (a.name != "if") continue;
        auto v = LiteralValue(schema_.NonNullOf(schema_.FindType("Boolean")), a.value, &vars_);
        flag = v && v->kind() == Value::Kind::kBool && v->AsBool();
      }
      if (d.name == "skip" && flag) return false;
      if (d.name == "include" && !flag) return false;
    }
    return true;
  }

  std::vector<CollectedField> Collect(const Type* type, const std::vector<const SelectionSet*>& sets) {
    std::vector<CollectedField> out;
    std::unordered_map<std::string_view, std::size_t> index;
    std::unordered_set<std::string_view> visited;
    for (const SelectionSet* s : sets) CollectInto(type, *s, out, index, visited);
    for (auto& cf : out) {
      cf.parent_type = type;
      const std::string& name = cf.nodes.front()->name;
      if (name == "__typename") cf.def = schema_.typename_meta_field();
      else if (name == "__schema" && type == schema_.query_type()) cf.def = schema_.schema_meta_field();
      else if (name == "__type" && type == schema_.query_type()) cf.def = schema_.type_meta_field();
      else cf.def = type->FindField(name);
    }
    return out;
  }

  void CollectInto(const Type* type, const SelectionSet& set, std::vector<CollectedField>& out,
                   std::unordered_map<std::string_view, std::size_t>& index,
                   std::unordered_set<std::string_view>& visited) {
    for (const auto& s : set.items) {
      if (!s.directives.empty() && !Included(s.directives)) continue;
      switch (s.kind) {
        case Selection::Kind::kField: {
          auto [it, fresh] = index.emplace(s.ResponseKey(), out.size());
          if (fresh) {
            out.emplace_back();
            out.back().key = s.ResponseKey();
          }
          out[it->second].nodes.push_back(&s);
          break;
        }
        case Selection::Kind::kInlineFragment:
          if (!s.type_condition.empty() && s.type_condition != type->name) break;
          CollectInto(type, s.selection_set, out, index, visited);
          break;
        case Selection::Kind::kFragmentSpread: {
          if (!visited.insert(s.name).second) break;
          auto it = fragments_.find(s.name);
          if (it == fragments_.end() || it->second->type_condition != type->name) break;
          CollectInto(type, it->second->selection_set, out, index, visited);
          break;
        }
      }
    }
  }

  std::vector<CollectedField>& SubFields(CollectedField& cf, const Type* type) {
    if (!cf.sub) {
      std::vector<const SelectionSet*> sets;
      for (const Selection* n : cf.nodes)
        if (n->has_selection_set) sets.push_back(&n->selection_set);
      cf.sub = std::make_unique<std::vector<CollectedField>>(Collect(type, sets));
      cf.sub_key_bytes = KeyBytes(*cf.sub);
    }
    return *cf.sub;
  }

  // ---- arguments ----

  void CoerceArgs(CollectedField& cf) {
    cf.args_done = true;
    if (cf.def->args.empty()) return;
    auto rec = std::make_shared<Record>();
    const auto& given = cf.nodes.front()->arguments;
    for (const auto& a : cf.def->args) {
      const Argument* g = nullptr;
      for (const auto& x : given)
        if (x.name == a.name) g = &x;
      bool non_null = a.type->kind == TypeKind::kNonNull;
      if (g != nullptr && g->value.kind == AstValueKind::kVariable && vars_.Find(g->value.text) == nullptr) g = nullptr;
      if (g == nullptr) {
        if (a.default_value) rec->Set(a.name, *a.default_value);
        else if (non_null)
          return SetArgsError(cf, fmt::format("Argument \"{}\" of required type \"{}\" was not provided.", a.name,
                                              a.type->ToString()));
        continue;
      }
      auto v = LiteralValue(a.type, g->value, &vars_);
      if (!v) {
        if (g->value.kind == AstValueKind::kVariable)
          return SetArgsError(cf, fmt::format("Argument \"{}\" of non-null type \"{}\" must not be null.", a.name,
                                              a.type->ToString()));
        return SetArgsError(cf, fmt::format("Argument \"{}\" has invalid value.", a.name));
      }
      rec->Set(a.name, std::move(*v));
    }
    cf.args = std::move(rec);
  }

  void SetArgsError(CollectedField& cf, std::string msg) { cf.args_error = Error(std::move(msg), ErrorKind::kInvalidArgument); }

  // ---- execution ----

  void ExecuteFields(Container* obj, std::vector<CollectedField>& fields, const Value& parent, const Type* type) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (obj->dead || over_budget_) return;
      ExecuteField(obj, i, fields[i], parent, type);
    }
  }

  void ExecuteField(Container* obj, std::size_t i, CollectedField& cf, const Value& parent, const Type* type) {
    if (over_budget_) return;
    Out* slot = &obj->slot->children[i];
    const Field* def = cf.def;
    if (def == schema_.typename_meta_field()) {
      const std::size_t at = leaves_.size();
      AppendJsonString(leaves_, type->name);
      return SetLeaf(slot, at);
    }
    if (!cf.args_done) CoerceArgs(cf);
    if (cf.args_error) return FieldError(obj, i, cf, *cf.args_error);
    if (def == schema_.schema_meta_field()) return Resolved(obj, i, cf, internal::SchemaValue(&schema_));
    if (def == schema_.type_meta_field()) {
      const Type* t = schema_.FindType(cf.args->Get("name").AsString());
      return Resolved(obj, i, cf, t != nullptr ? internal::TypeValue(t) : Value());
    }
    if (!def->resolver.fn) {
      // The parent's member, completed in place: the parent outlives this.
      if (parent.kind() == Value::Kind::kRecord) {
        if (const Value* m = parent.AsRecord().Find(def->name, &cf.member_hint)) return Complete(def->type, slot, cf, *m, obj, &cf.key, -1);
      } else if (parent.kind() == Value::Kind::kObject) {
        if (auto m = parent.AsObject()->Member(def->name)) return Complete(def->type, slot, cf, *m, obj, &cf.key, -1);
      }
      return Complete(def->type, slot, cf, Value(), obj, &cf.key, -1);
    }
    if (abandoned_) return FieldError(obj, i, cf, ctx_.Err().value_or(Error("request ended", ErrorKind::kCanceled)));
    if (in_flight_ >= opts_.max_in_flight) {
      deferred_.push_back([this, obj, i, &cf, parent, type] {
        if (!Dead(obj)) ExecuteField(obj, i, cf, parent, type);
      });
      return;
    }
    const Record& args = cf.args ? *cf.args : EmptyRecord();
    if (def->resolver.blocking && opts_.resolver_pool) return StartBlocking(obj, i, cf, parent, type);
    ResolveInfo info{type, def, cf.key};
    FieldResult r = Call(def->resolver, ResolveParams{parent, args, ctx_, info}, opts_.on_panic);
    if (r.IsFuture()) {
      if (r.future().IsReady()) return Resolved(obj, i, cf, r.future().Get());
      std::uint64_t id = Register(obj, i, cf);
      r.future().OnReady([inbox = inbox_, id](const Result<Value>& v) { inbox->Post(id, v); });
      return;
    }
    if (r.error()) return Resolved(obj, i, cf, Fail(*r.error()));
    Resolved(obj, i, cf, r.value());
  }

  std::uint64_t Register(Container* obj, std::size_t i, CollectedField& cf) {
    std::uint64_t id = next_id_++;
    pending_.emplace(id, Pending{obj, i, &cf});
    ++in_flight_;
    return id;
  }

  void StartBlocking(Container* obj, std::size_t i, CollectedField& cf, const Value& parent, const Type* type) {
    std::uint64_t id = Register(obj, i, cf);
    // The job may outlive this request (when its context ends first): it
    // holds its own copies of everything it reads.
    auto job = [inbox = inbox_, id, schema = schema_holder_, def = cf.def, type, key = cf.key, parent,
                args = cf.args ? cf.args : std::make_shared<const Record>(), ctx = ctx_,
                on_panic = opts_.on_panic] {
      if (inbox->closed) return;
      ResolveInfo info{type, def, key};
      FieldResult r = Call(def->resolver, ResolveParams{parent, *args, ctx, info}, on_panic);
      if (r.IsFuture()) {
        r.future().OnReady([inbox, id](const Result<Value>& v) { inbox->Post(id, v); });
        return;
      }
      if (r.error()) inbox->Post(id, Fail(*r.error()));
      else inbox->Post(id, r.value());
    };
    if (!opts_.resolver_pool->Run(std::move(job))) inbox_->Post(id, Fail(Error("resolver pool is full", ErrorKind::kUnavailable)));
  }

  void Resolved(Container* obj, std::size_t i, CollectedField& cf, Result<Value> r) {
    if (over_budget_) return;
    if (!r) return FieldError(obj, i, cf, r.error());
    Complete(cf.def->type, &obj->slot->children[i], cf, *r, obj, &cf.key, -1);
  }

  void Complete(const Type* type, Out* slot, CollectedField& cf, const Value& v, Container* owner,
                const std::string* key, std::int64_t index) {
    bool nullable = type->kind != TypeKind::kNonNull;
    const Type* t = nullable ? type : type->of;
    if (v.IsNull()) {
      if (nullable) {
        slot->k = Out::K::kNull;
        return;
      }
      AddError(fmt::format("Cannot return null for non-nullable field {}.{}.", cf.parent_type->name, cf.def->name), cf,
               owner, key, index, std::nullopt);
      return Kill(owner);
    }
    switch (t->kind) {
      case TypeKind::kList: {
        if (v.kind() != Value::Kind::kList) {
          AddError(fmt::format("Expected Iterable, but did not find one for field \"{}.{}\".", cf.parent_type->name,
                               cf.def->name),
                   cf, owner, key, index, std::nullopt);
          return NullAt(owner, slot, nullable);
        }
        const List& items = v.AsList();
        // "null," for each element and the brackets.
        if (!Charge(items.size(), 5 * items.size() + 2)) return;
        Container* list = NewContainer(owner, key, index, slot, nullable);
        slot->k = Out::K::kList;
        slot->Size(items.size());
        for (std::size_t j = 0; j < items.size(); ++j) {
          if (list->dead || over_budget_) return;
          Complete(t->of, &slot->children[j], cf, items[j], list, nullptr, static_cast<std::int64_t>(j));
        }
        return;
      }
      case TypeKind::kObject: {
        auto& fields = SubFields(cf, t);
        if (!Charge(fields.size(), cf.sub_key_bytes)) return;
        Container* o = NewContainer(owner, key, index, slot, nullable);
        slot->k = Out::K::kObject;
        slot->keys = &fields;
        slot->Size(fields.size());
        return ExecuteFields(o, fields, v, t);
      }
      default: {
        const std::size_t at = leaves_.size();
        if (FastLeaf(t, v, leaves_)) return SetLeaf(slot, at);
        auto j = SerializeLeaf(t, v);
        if (!j) {
          AddError(j.error().Text(), cf, owner, key, index, j.error());
          return NullAt(owner, slot, nullable);
        }
        leaves_ += j->dump(-1, ' ', false, ojson::error_handler_t::replace);
        return SetLeaf(slot, at);
      }
    }
  }

  // The leaf whose text was appended to the leaves from `at` on.
  void SetLeaf(Out* slot, std::size_t at) {
    slot->k = Out::K::kLeaf;
    slot->leaf_at = at;
    slot->size = static_cast<std::uint32_t>(leaves_.size() - at);
    Charge(0, slot->size);
  }

  // The common leaves, appended to `out` without a JSON value in between.
  static bool FastLeaf(const Type* t, const Value& v, std::string& out) {
    if (!t->builtin_scalar) return false;
    const std::string& n = t->name;
    if (v.kind() == Value::Kind::kString && (n == "String" || n == "ID")) {
      AppendJsonString(out, v.AsString());
      return true;
    }
    if (v.kind() == Value::Kind::kInt && n == "Int" && v.AsInt() >= INT32_MIN && v.AsInt() <= INT32_MAX) {
      out += std::to_string(v.AsInt());
      return true;
    }
    if (v.kind() == Value::Kind::kBool && n == "Boolean") {
      out += v.AsBool() ? "true" : "false";
      return true;
    }
    return false;
  }

  void Write(const Out& o, std::string& out) const {
    switch (o.k) {
      case Out::K::kUnset:
      case Out::K::kNull: out += "null"; return;
      case Out::K::kLeaf: out.append(leaves_, o.leaf_at, o.size); return;
      case Out::K::kList:
        out += '[';
        for (std::size_t i = 0; i < o.size; ++i) {
          if (i > 0) out += ',';
          Write(o.children[i], out);
        }
        out += ']';
        return;
      case Out::K::kObject:
        out += '{';
        for (std::size_t i = 0; i < o.size; ++i) {
          if (i > 0) out += ',';
          AppendJsonString(out, (*o.keys)[i].key);
          out += ':';
          Write(o.children[i], out);
        }
        out += '}';
        return;
    }
  }

  struct Pending {
    Container* obj;
    std::size_t index;
    CollectedField* cf;
  };

  std::shared_ptr<const Schema> schema_holder_;
  const Schema& schema_;
  const ExecutorOptions& opts_;
  const Document& doc_;
  const OperationDefinition& op_;
  Record vars_;
  const Value& root_value_;
  const zv::Context& ctx_;
  std::shared_ptr<Inbox> inbox_;
  std::unordered_map<std::string_view, const FragmentDefinition*> fragments_;
  std::deque<Container> containers_;
  Out root_out_;
  std::string leaves_;  // the JSON text of every leaf, one after another
  std::vector<CollectedField> root_fields_;
  std::vector<GraphError> errors_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  std::deque<std::function<void()>> deferred_;
  std::size_t in_flight_ = 0;
  std::uint64_t next_id_ = 1;
  bool abandoned_ = false;
  // What the result and answer took so far, and the refusal once past it.
  std::size_t nodes_ = 0;
  std::size_t bytes_ = 0;
  std::optional<GraphError> over_budget_;
};

// True when `j` nests arrays and objects deeper than `limit`; iterative, so
// that the check itself cannot exhaust the stack.
bool DeeperThan(const nlohmann::json& j, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> stack{{&j, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth >= limit) return true;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

Response RequestError(std::string message, std::vector<Location> locations = {}) {
  Response r;
  GraphError e;
  e.message = std::move(message);
  e.locations = std::move(locations);
  r.errors.push_back(std::move(e));
  return r;
}

}  // namespace

Executor::Executor(std::shared_ptr<const Schema> schema, ExecutorOptions options)
    : schema_(std::move(schema)), options_(std::move(options)) {
  if (options_.max_in_flight == 0) options_.max_in_flight = 1;
}

Response Executor::Execute(const Request& request, const zv::Context& context) const {
  auto doc = Parse(request.query, options_.parser);
  if (!doc) {
    Response r;
    r.errors.push_back(std::move(doc.error()));
    return r;
  }
  if (auto errors = Validate(*schema_, *doc, options_.validation); !errors.empty()) {
    Response r;
    r.errors = std::move(errors);
    return r;
  }
  const OperationDefinition* op = nullptr;
  if (request.operation_name.empty()) {
    if (doc->operations.size() != 1)
      return RequestError(doc->operations.empty() ? "Must provide an operation."
                                                  : "Must provide operation name if query contains multiple operations.");
    op = &doc->operations.front();
  } else {
    for (const auto& o : doc->operations)
      if (o.name == request.operation_name) op = &o;
    if (op == nullptr) return RequestError(fmt::format("Unknown operation named \"{}\".", request.operation_name));
  }
  if (op->operation != "query") {
    // The schema has no root for it: refused as the execution's own error.
    Response r = RequestError(fmt::format("Schema is not configured to execute {} operation.", op->operation),
                              {op->location});
    r.data_json = "null";
    return r;
  }
  if (!request.variables.is_null() && !request.variables.is_object())
    return RequestError("Variables must be provided as an object.");
  if (DeeperThan(request.variables, options_.parser.max_depth))
    return RequestError("Variables are nested deeper than the limit allows.");
  Record vars;
  std::vector<GraphError> var_errors;
  for (const auto& vd : op->variables) {
    const Type* t = ResolveTypeRef(*schema_, vd.type);
    auto it = request.variables.is_object() ? request.variables.find(vd.name) : request.variables.end();
    bool given = request.variables.is_object() && it != request.variables.end();
    if (!given) {
      if (vd.default_value) {
        if (auto v = LiteralValue(t, *vd.default_value, nullptr)) vars.Set(vd.name, std::move(*v));
      } else if (t->kind == TypeKind::kNonNull) {
        GraphError e;
        e.message = fmt::format("Variable \"${}\" of required type \"{}\" was not provided.", vd.name, t->ToString());
        e.locations.push_back(vd.location);
        var_errors.push_back(std::move(e));
      }
      continue;
    }
    auto v = CoerceInput(t, *it);
    if (!v) {
      GraphError e;
      e.message = fmt::format("Variable \"${}\" got invalid value {}; {}", vd.name, it->dump(), v.error().Text());
      e.locations.push_back(vd.location);
      var_errors.push_back(std::move(e));
      continue;
    }
    vars.Set(vd.name, std::move(*v));
  }
  if (!var_errors.empty()) {
    Response r;
    r.errors = std::move(var_errors);
    return r;
  }
  Run run(schema_, options_, *doc, *op, std::move(vars), request.root, context);
  return run.Go();
}

}  // namespace zv::platform::graphql
