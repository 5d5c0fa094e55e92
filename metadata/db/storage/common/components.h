// What the storage services of whole entities share around their component
// tables: the write steps' pairs, the removal steps of a delete, the typed
// reads of components and the take of their records, the lookups that join
// component results to rows, and the merge of a search's sort into its
// criteria.
//
// Header-only helpers; ComponentTable holds a storage's bindings and
// ComponentReads the reads of one call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "metadata/common/queries/queries.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/sub.h"
#include "metadata/db/daos/writes.h"
#include "metadata/db/storage/common/fan_out.h"
#include "metadata/util/tasks/tasks.h"

namespace zv::metadata::db::storage::common {

// A DAO's or storage's pair as a step's result, and back.
inline Result<bool> AsStep(daos::WriteOutcome out) {
  if (!out.status) return Fail(out.status.error());
  return out.flag;
}
inline daos::WriteOutcome AsOutcome(const Result<bool>& r) {
  if (!r) return {false, Fail(r.error())};
  return {*r, Ok()};
}

// One step per entry of `table` that deletes (a Remover) and that `skip`
// does not name; each deletes the rows of `id`, and only an error stops
// the run: a parent without rows of a kind deletes none.
template <class Component, class Skip>
std::vector<util::tasks::Task> RemoverSteps(const zv::Context& ctx, const std::map<Component, daos::Linker*>& table,
                                            std::int64_t id, Skip skip) {
  std::vector<util::tasks::Task> steps;
  for (const auto& [component, entry] : table) {
    if (skip(component)) continue;
    auto* remover = dynamic_cast<daos::Remover*>(entry);
    if (remover == nullptr) continue;
    steps.push_back([&ctx, remover, id]() -> Result<bool> {
      auto out = remover->Delete(ctx, std::vector<std::int64_t>{id});
      if (!out.status) return Fail(out.status.error());
      return true;
    });
  }
  return steps;
}

// Takes the map of `got` into `into`, unless the read failed.
template <class R, class Map, class Field>
Status TakeResult(R& got, Field R::*field, Map& into) {
  if (got.Err) return Fail(*got.Err);
  into = std::move(got.*field);
  return Ok();
}

// The components one storage reads by owner ids, each bound to its typed
// read and to what keeps its record in `Into`, the call's record of all
// components. Built with the storage, then only read: a record kept as
// another type than its read sends does not compile.
template <class Component, class Into>
class ComponentTable {
 public:
  // One component's read for the owners of one call, started.
  class Pending {
   public:
    virtual ~Pending() = default;
    // Waits for the record and keeps it in `into`; fails with the context's
    // error (or "channel return value is not as expected") when it is missing.
    virtual Status Take(const zv::Context& ctx, Into& into) = 0;
  };

  // `sub` (a daos::PackageSub<R>, VersionSub<R> or FileSub<R>) reads
  // `component`; `keep(R&, Into&)`, a Status, keeps its record.
  template <class Sub, class Keep>
  void Read(Component component, Sub* sub, Keep keep) {
    using R = typename Sub::Record;
    starts_[component] = [sub, keep](FanOut* fan_out, const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
      return Start<R>(*sub, keep, fan_out, ctx, ids);
    };
  }
  // The map R::*field of the record into `into.*map`, or the read's error.
  template <class Sub, class R, class Field, class Map>
  void Read(Component component, Sub* sub, Field R::*field, Map Into::*map) {
    static_assert(std::is_same_v<typename Sub::Record, R>, "the field is not of the record the read sends");
    Read(component, sub, [field, map](R& got, Into& into) { return TakeResult(got, field, into.*map); });
  }
  // `component` is known but not read: its take fails with `err`.
  void Refuse(Component component, Error err) {
    starts_[component] = [err](FanOut*, const zv::Context&, const std::vector<std::int64_t>&) {
      return std::unique_ptr<Pending>(new Refused(err));
    };
  }

  // The read of `component` started, on a task of `fan_out` when there is
  // one, else at once and complete on return; none for an unknown component.
  std::unique_ptr<Pending> Start(Component component, FanOut* fan_out, const zv::Context& ctx,
                                 const std::vector<std::int64_t>& ids) const {
    auto it = starts_.find(component);
    if (it == starts_.end()) return nullptr;
    return it->second(fan_out, ctx, ids);
  }

 private:
  template <class R, class Keep>
  class Typed final : public Pending {
   public:
    Typed(std::shared_ptr<daos::ResultChannel<R>> queue, std::optional<R> value, Keep keep)
        : queue_(std::move(queue)), value_(std::move(value)), keep_(std::move(keep)) {}
    Status Take(const zv::Context& ctx, Into& into) override {
      std::optional<R> value = queue_ ? queue_->Receive(ctx) : std::move(value_);
      if (!value) return Fail(ctx.Err().value_or(Error("channel return value is not as expected")));
      return keep_(*value, into);
    }

   private:
    std::shared_ptr<daos::ResultChannel<R>> queue_;  // a parallel read's own
    std::optional<R> value_;                         // a sequential read's record
    Keep keep_;
  };

  class Refused final : public Pending {
   public:
    explicit Refused(Error err) : err_(std::move(err)) {}
    Status Take(const zv::Context&, Into&) override { return Fail(err_); }

   private:
    Error err_;
  };

  template <class R, class Sub, class Keep>
  static std::unique_ptr<Pending> Start(Sub& sub, const Keep& keep, FanOut* fan_out, const zv::Context& ctx,
                                        const std::vector<std::int64_t>& ids) {
    auto queue = std::make_shared<daos::ResultChannel<R>>();
    if (fan_out != nullptr) {
      fan_out->Go([&sub, ctx, ids, queue] { daos::FindByOwnerIdsAsync(sub, ctx, ids, queue); });
      return std::make_unique<Typed<R, Keep>>(std::move(queue), std::nullopt, keep);
    }
    daos::FindByOwnerIdsAsync(sub, ctx, ids, queue);
    // The read has sent its one record by now.
    return std::make_unique<Typed<R, Keep>>(nullptr, queue->TryReceive(), keep);
  }

  using StartFn =
      std::function<std::unique_ptr<Pending>(FanOut*, const zv::Context&, const std::vector<std::int64_t>&)>;
  std::map<Component, StartFn> starts_;
};

// The component reads of one storage find and their records.
//
// The constructor starts the read of each listed component that `table`
// holds, each with a one-slot queue of its own: on a task of `fan_out` when
// there is one, else at once, each complete before the next. A component
// listed twice is read twice and its second record kept; unknown components
// are skipped. TakeAll then keeps the records in component order.
//
// Owned by the one call that made it; not shared between tasks.
template <class Component, class Into>
class ComponentReads {
 public:
  using Table = ComponentTable<Component, Into>;

  ComponentReads(FanOut* fan_out, const Table& table, const std::vector<Component>& components,
                 const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    for (auto component : components) {
      auto pending = table.Start(component, fan_out, ctx, ids);
      if (pending == nullptr) continue;
      Slot(component) = std::move(pending);
    }
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  // Keeps each component's record in `into`, in component order, waiting
  // for the records of parallel reads; stops at the first failure.
  Status TakeAll(const zv::Context& ctx, Into& into) {
    for (auto& [component, pending] : entries_) {
      if (auto st = pending->Take(ctx, into); !st) return st;
    }
    return Ok();
  }

 private:
  // The entry of `component`, made on its first read. A few components at
  // most: a list searched in turn, sorted once all reads have started.
  std::unique_ptr<typename Table::Pending>& Slot(Component component) {
    for (auto& [c, pending] : entries_) {
      if (c == component) return pending;
    }
    return entries_.emplace_back(component, nullptr).second;
  }

  std::vector<std::pair<Component, std::unique_ptr<typename Table::Pending>>> entries_;
};

// The entry of `id`, or null.
template <class V>
const V* FindEntry(const std::map<std::int64_t, V>& m, std::int64_t id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}
// The list of `id`, or absent.
template <class M>
std::optional<std::vector<std::shared_ptr<M>>> FindList(
    const std::map<std::int64_t, std::vector<std::shared_ptr<M>>>& m, std::int64_t id) {
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// The sort fields merged into every logical-operator part of the criteria:
// a field without a point is one of `own`'s; "component.field" (anything
// after a second point ignored) names the component through `to_component`.
// The field becomes a sort marker carrying the operand it had in that part.
// Criteria without parts get no sort.
template <class Component, class ToComponent>
std::map<std::string, std::map<Component, metadata::common::queries::FieldCriteria>> CombineQueryAndSort(
    const std::optional<std::map<std::string, std::map<Component, metadata::common::queries::FieldCriteria>>>&
        criteria,
    const metadata::common::queries::QuerySort& sort, Component own, ToComponent to_component) {
  using metadata::common::queries::Operand;
  auto out = criteria.value_or(std::map<std::string, std::map<Component, metadata::common::queries::FieldCriteria>>{});
  auto add = [&](const std::string& field, const std::string& direction) {
    Component component = own;
    std::string name = field;
    if (auto dot = field.find('.'); dot != std::string::npos) {
      component = to_component(field.substr(0, dot));
      name = field.substr(dot + 1);
      if (auto second = name.find('.'); second != std::string::npos) name = name.substr(0, second);
    }
    for (auto& [op, components] : out) {
      auto& fields = components[component];
      Operand before;
      if (auto it = fields.find(name); it != fields.end()) before = it->second;
      fields[name] = Operand::Sort(metadata::common::queries::SortArgument{direction, before});
    }
  };
  for (const auto& f : sort.Ascending) add(f, metadata::common::queries::kAscending);
  for (const auto& f : sort.Descending) add(f, metadata::common::queries::kDescending);
  return out;
}

}  // namespace zv::metadata::db::storage::common
