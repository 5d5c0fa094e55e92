// What the storage services of whole entities share around their component
// tables: the write steps' pairs, the removal steps of a delete, the take of
// one component's result from its queue, the lookups that join component
// results to rows, and the merge of a search's sort into its criteria.
//
// Header-only helpers; only ComponentReads holds state, for one call.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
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

// The entries of `table` that read by parent ids (a `Sub`), found once when
// a storage is built: a cross-cast per component and read costs more than
// the lookup of its result.
template <class Sub, class Component>
std::map<Component, Sub*> SubsOf(const std::map<Component, daos::Linker*>& table) {
  std::map<Component, Sub*> subs;
  for (const auto& [component, entry] : table) {
    if (auto* sub = dynamic_cast<Sub*>(entry); sub != nullptr) subs.emplace(component, sub);
  }
  return subs;
}

// The component reads of one storage find and their result records.
//
// The constructor starts the read of each listed component that `subs`
// holds, by `start(sub, queue)`: on a task of `fan_out` with a one-slot queue
// of its own when `parallel`, else at once, each complete before the next,
// its one record taken from a queue the reads share. A component listed twice
// is read twice and its second record kept; unknown components are skipped.
// TakeAll then hands the records over in component order.
//
// Owned by the one call that made it; not shared between tasks.
template <class Component>
class ComponentReads {
 public:
  template <class Sub, class Start>
  ComponentReads(FanOut& fan_out, bool parallel, const std::map<Component, Sub*>& subs,
                 const std::vector<Component>& components, const Start& start) {
    std::shared_ptr<daos::ResultChannel> shared;
    for (auto component : components) {
      auto it = subs.find(component);
      if (it == subs.end()) continue;
      Sub* sub = it->second;
      if (parallel) {
        auto queue = std::make_shared<daos::ResultChannel>();
        Slot(component) = Entry{queue, std::nullopt};
        fan_out.Go([start, sub, queue] { start(sub, queue); });
        continue;
      }
      if (shared == nullptr) shared = std::make_shared<daos::ResultChannel>();
      start(sub, shared);
      // The read has sent its one record by now: the slot is free again
      // for the next component.
      Slot(component) = Entry{nullptr, shared->TryReceive()};
    }
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  // Calls `take(component, record)` (a Status) for each component in
  // component order, waiting for the records of parallel reads; stops at
  // the first failure of a take, and fails with the context's error (or
  // "channel return value is not as expected") when a record is missing.
  template <class Take>
  Status TakeAll(const zv::Context& ctx, const Take& take) {
    for (auto& [component, entry] : entries_) {
      std::optional<std::any> value = entry.queue ? entry.queue->Receive(ctx) : std::move(entry.value);
      if (!value) return Fail(ctx.Err().value_or(Error("channel return value is not as expected")));
      if (auto st = take(component, *value); !st) return st;
    }
    return Ok();
  }

 private:
  struct Entry {
    std::shared_ptr<daos::ResultChannel> queue;  // a parallel read's own
    std::optional<std::any> value;               // a sequential read's record
  };

  // The entry of `component`, made on its first read. A few components at
  // most: a list searched in turn, sorted once all reads have started.
  Entry& Slot(Component component) {
    for (auto& [c, entry] : entries_) {
      if (c == component) return entry;
    }
    return entries_.emplace_back(component, Entry{}).second;
  }

  std::vector<std::pair<Component, Entry>> entries_;
};

// Takes the record of type R from `value` and moves its map into `into`;
// a value of another kind is "channel return value is not as expected".
template <class R, class Map, class Field>
Status TakeResult(std::any& value, Field R::*field, Map& into) {
  auto* got = std::any_cast<R>(&value);
  return util::tasks::ValidateChanResult(got != nullptr, [&]() -> Status {
    if (got->Err) return Fail(*got->Err);
    into = std::move(got->*field);
    return Ok();
  });
}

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
