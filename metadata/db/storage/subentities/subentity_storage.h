// The storage services of named sub-entities: contributors, licenses and
// repositories of versions, licenses and information sources of packages.
// Each entity (md_contributors, md_licenses, md_repos, md_sources) is one row
// per name, shared by every parent; a parent's use of it is one link row.
// The family writes a parent's list when the parent is created (finding or
// creating each named entity first), brings the stored links in line with a
// wanted list, deletes a parent's links, reads the lists of many parents in
// batches of 200 and adds the entity's joins and filters to a search.
//
// One template, its members' differences given by traits (see the members in
// storage/versions and storage/packages). Services are built once and keep
// only their collaborators: safe to call from any number of tasks at once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/db/daos/sub.h"
#include "metadata/db/daos/writes.h"
#include "metadata/util/collections/collections.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::storage::subentities {

using daos::FieldCriteria;
using daos::WriteOutcome;

// What an asynchronous read sends: parent id -> that parent's models in the
// order read, and the error that ended the read (the map then holds what
// the batches before it found).
template <class M>
struct SubEntityResult {
  std::map<std::int64_t, std::vector<std::shared_ptr<M>>> Models;
  std::optional<Error> Err;
};

// The operations of every member. `Sub` is daos::VersionSub or
// daos::PackageSub of SubEntityResult<M> (the asynchronous read by parent
// ids, which sends one SubEntityResult<M>).
template <class Parent, class M, class Sub>
class SubEntityStorageService : public daos::Linker, public daos::Remover, public Sub {
  static_assert(std::is_same_v<typename Sub::Record, SubEntityResult<M>>, "a member's reads send its own models");

 public:
  // AppendClause (from Linker): the link table joined to its parent table,
  // then the entity table joined to the link table, with the conditions on
  // the entity's filterable fields; the fields understood.

  // One link row per model, in order, finding or creating its entity first;
  // only the parent's Id is read. True when every link was written; the
  // first failure ends the call, earlier links staying in the caller's
  // transaction. A name given twice is linked twice.
  virtual WriteOutcome Create(const zv::Context& ctx, const Parent& parent,
                              const std::vector<std::shared_ptr<M>>& models) = 0;
  // Delete (from Remover): every link of the parents; entities stay. True
  // when at least as many links went as parents were given.

  // The parent's links brought in line with `models`: matched links kept
  // (licenses and sources updated in place), the rest inserted or deleted.
  virtual WriteOutcome Update(const zv::Context& ctx, std::int64_t parent_id,
                              const std::vector<std::shared_ptr<M>>& models) = 0;
};

namespace internal {

// Traits of a member:
//   using Parent, Model, Entity (row), Link (row), Compound, EntityDao,
//     LinkDao, Sub;
//   static constexpr bool kByName: links name their entity (licenses);
//     otherwise they hold its id;
//   static constexpr std::string_view kLogger, kLabel (TryCreate), kLinkTable;
//   static std::optional<std::string> EmptyNameError(): the message when
//     Create refuses an empty name; none when it takes one;
//   static Error FindOrCreateError(const Model&, const Error&): the error of
//     a failed find-or-create in Create;
//   static Error NoEntityOnCreate(const Model&), NoEntityOnUpdate(const Model&);
//   static std::string EntityName(const Model&);
//   static Entity NewEntity(const Model&, std::int64_t id);
//   static Link NewLink(const Model&, std::int64_t id, std::int64_t parent_id,
//     const Entity&);
//   static std::shared_ptr<Model> ToModel(const Entity&, const Link&);
//   static std::int64_t LinkEntityId(const Link&) (id members) or
//     static const std::string& LinkEntityName(const Link&) (kByName);
//   static std::int64_t LinkParent(const Link&);
//   static auto FindLinks(LinkDao&, ctx, ids) -> Result<map<id, vector<Link>>>;
//   static auto FindCompound(LinkDao&, ctx, ids) -> Result<map<id, vector<Compound>>>;
//   static WriteOutcome DeleteLinks(LinkDao&, ctx, ids);
template <class Traits>
class SubEntityStorageImpl final
    : public SubEntityStorageService<typename Traits::Parent, typename Traits::Model, typename Traits::Sub> {
 public:
  using Model = typename Traits::Model;
  using Entity = typename Traits::Entity;
  using Link = typename Traits::Link;
  using ModelsByParent = std::map<std::int64_t, std::vector<std::shared_ptr<Model>>>;

  SubEntityStorageImpl(const common::AppContainer& container,
                       std::shared_ptr<common::IdGenerator> ids, std::shared_ptr<typename Traits::EntityDao> entities,
                       std::shared_ptr<typename Traits::LinkDao> links)
      : ids_(std::move(ids)),
        entities_(std::move(entities)),
        links_(std::move(links)),
        database_(container.Database()),
        logger_(container.Logger()->GetLogger(std::string(Traits::kLogger))) {}

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) override {
    auto [entity_clause, entity_keys] = entities_->AppendClause(std::string(Traits::kLinkTable), criteria);
    auto [link_clause, link_keys] = links_->AppendClause(criteria);
    daos::AppendClause out;
    out.Join = link_clause.Join;
    out.Join.insert(out.Join.end(), entity_clause.Join.begin(), entity_clause.Join.end());
    out.Where = std::move(entity_clause.Where);
    out.Sort = std::move(entity_clause.Sort);
    std::array<std::vector<std::string>, 2> lists = {std::move(link_keys), std::move(entity_keys)};
    return {std::move(out), util::collections::ConcatDistinct(lists).value_or(std::vector<std::string>{})};
  }

  WriteOutcome Create(const zv::Context& ctx, const typename Traits::Parent& parent,
                      const std::vector<std::shared_ptr<Model>>& models) override {
    std::vector<std::string> names;
    names.reserve(models.size());
    for (const auto& m : models) {
      auto name = Traits::EntityName(*m);
      if (name.empty()) {
        if (auto msg = Traits::EmptyNameError()) return {false, Fail(Error(*msg))};
      }
      names.push_back(std::move(name));
    }
    if (models.empty()) return {true, Ok()};
    auto stored = entities_->FindByName(ctx, names);
    if (!stored) return {false, Fail(stored.error())};
    for (const auto& m : models) {
      auto entity = FindOrCreate(ctx, *stored, *m);
      if (!entity) return {false, Fail(Traits::FindOrCreateError(*m, entity.error()))};
      if (!entity->has_value()) return {false, Fail(Traits::NoEntityOnCreate(*m))};
      std::vector<Link> link = {Traits::NewLink(*m, ids_->NextId(), parent.Id, **entity)};
      auto written = links_->Create(ctx, link);
      if (!written.flag || !written.status) return written;
    }
    return {true, Ok()};
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& parent_ids) override {
    return Traits::DeleteLinks(*links_, ctx, parent_ids);
  }

  WriteOutcome Update(const zv::Context& ctx, std::int64_t parent_id,
                      const std::vector<std::shared_ptr<Model>>& models) override {
    auto compound = Traits::FindCompound(*links_, ctx, std::vector<std::int64_t>{parent_id});
    if (!compound) return {false, Fail(compound.error())};
    std::vector<std::shared_ptr<model::dbcommon::DbEntity>> stored;
    if (auto it = compound->find(parent_id); it != compound->end()) {
      for (auto& row : it->second) stored.push_back(std::make_shared<typename Traits::Compound>(std::move(row)));
    }
    std::vector<std::shared_ptr<const model::dbcommon::EntityModel>> wanted(models.begin(), models.end());
    auto patch = model::dbcommon::NewEntityListPatch(std::move(stored), std::move(wanted));
    if (!patch) return {false, Fail(patch.error())};

    // Every entity the inserts need is found or created before the first
    // link is written.
    std::map<const model::dbcommon::EntityModel*, Link> rows;
    for (const auto& wanted_model : patch->ToInsert()) {
      const auto* m = dynamic_cast<const Model*>(wanted_model.get());
      if (m == nullptr) return {false, Fail(Error("failed to convert entity model"))};
      auto stored_by_name = entities_->FindByName(ctx, std::vector<std::string>{Traits::EntityName(*m)});
      if (!stored_by_name) return {false, Fail(stored_by_name.error())};
      auto entity = FindOrCreate(ctx, *stored_by_name, *m);
      if (!entity) return {false, Fail(entity.error())};
      if (!entity->has_value()) return {false, Fail(Traits::NoEntityOnUpdate(*m))};
      rows.emplace(wanted_model.get(), Traits::NewLink(*m, ids_->NextId(), parent_id, **entity));
    }
    daos::ToFullDbEntityFunc to_row = [&](const model::dbcommon::EntityModel& m) -> Result<std::shared_ptr<model::records::Table>> {
      auto it = rows.find(&m);
      if (it == rows.end()) return Fail(Error("failed to convert entity model"));
      return std::make_shared<Link>(it->second);
    };
    return daos::UpdateIncremental(ctx, *links_, to_row, *patch);
  }

  void FindByVersionIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                             std::shared_ptr<daos::ResultChannel<SubEntityResult<Model>>> results) {
    FindAsync(ctx, std::move(ids), std::move(results));
  }
  void FindByPackageIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                             std::shared_ptr<daos::ResultChannel<SubEntityResult<Model>>> results) {
    FindAsync(ctx, std::move(ids), std::move(results));
  }

 private:
  // The stored entity of the model's name, or a new one inserted through
  // TryCreate and read again; none when neither is there.
  Result<std::optional<Entity>> FindOrCreate(const zv::Context& ctx, const std::map<std::string, Entity>& stored,
                                             const Model& m) {
    auto name = Traits::EntityName(m);
    if (auto it = stored.find(name); it != stored.end()) return std::optional<Entity>(it->second);
    std::vector<Entity> row = {Traits::NewEntity(m, ids_->NextId())};
    auto st = daos::TryCreate(
        ctx, *logger_, Traits::kLabel, *database_,
        [&](const zv::Context& c) -> Result<bool> {
          auto out = entities_->Create(c, row);
          if (!out.status) return Fail(out.status.error());
          return out.flag;
        },
        false);
    if (!st) return Fail(st.error());
    auto again = entities_->FindByName(ctx, std::vector<std::string>{name});
    if (!again) return Fail(again.error());
    if (auto it = again->find(name); it != again->end()) return std::optional<Entity>(it->second);
    return std::optional<Entity>();
  }

  void FindAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                 std::shared_ptr<daos::ResultChannel<SubEntityResult<Model>>> results) {
    SubEntityResult<Model> result;
    if (!ids.empty()) {
      auto distinct = util::collections::DistinctInt64(std::move(ids));
      auto st = daos::ForEachBatch<std::int64_t>(
          distinct, [&](std::span<const std::int64_t> batch) { return FindBatch(ctx, batch, result.Models); });
      if (!st) result.Err = st.error();
    }
    results->Send(ctx, std::move(result));
  }

  Status FindBatch(const zv::Context& ctx, std::span<const std::int64_t> batch, ModelsByParent& out) {
    auto links = Traits::FindLinks(*links_, ctx, std::vector<std::int64_t>(batch.begin(), batch.end()));
    if (!links) return Fail(links.error());
    if constexpr (Traits::kByName) {
      std::vector<std::string> names;
      for (const auto& [parent, rows] : *links) {
        for (const auto& l : rows) names.push_back(Traits::LinkEntityName(l));
      }
      names = util::collections::Distinct(std::move(names));
      auto entities = entities_->FindByName(ctx, names);
      if (!entities) return Fail(entities.error());
      return Collect(ctx, *links, *entities, [](const Link& l) { return Traits::LinkEntityName(l); }, out);
    } else {
      std::vector<std::int64_t> refs;
      for (const auto& [parent, rows] : *links) {
        for (const auto& l : rows) refs.push_back(Traits::LinkEntityId(l));
      }
      auto entities = entities_->FindByIds(ctx, refs);
      if (!entities) return Fail(entities.error());
      return Collect(ctx, *links, *entities, [](const Link& l) { return Traits::LinkEntityId(l); }, out);
    }
  }

  template <class LinksByParent, class EntityMap, class Ref>
  Status Collect(const zv::Context& ctx, const LinksByParent& links, const EntityMap& entities, Ref ref,
                 ModelsByParent& out) {
    for (const auto& [parent, rows] : links) {
      for (const auto& l : rows) {
        auto it = entities.find(ref(l));
        if (it == entities.end()) {
          // Cannot happen while the schema holds; a lost entity drops only its link.
          logger_->Warningfc(ctx, "Skipping link %v of %v: its entity %v is missing", l.Id, parent, ref(l));
          continue;
        }
        out[parent].push_back(Traits::ToModel(it->second, l));
      }
    }
    return Ok();
  }

  std::shared_ptr<common::IdGenerator> ids_;
  std::shared_ptr<typename Traits::EntityDao> entities_;
  std::shared_ptr<typename Traits::LinkDao> links_;
  std::shared_ptr<base::db::DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> logger_;
};

}  // namespace internal
}  // namespace zv::metadata::db::storage::subentities
