// The link DAOs, written once for the four tables that tie a version or a
// package to a shared lookup row: md_ver_contributors (by contributor id),
// md_ver_licenses and md_pkg_licenses (by license name) and
// md_pkg_info_sources (by source id). Each member inserts link rows, reads
// the links of many owners alone or joined with their lookup row (compound
// rows), deletes by owner or by link id, applies one owner's list patch,
// and joins its table to the main version or package query. No member ever
// writes a lookup row: the storage services find or create it first.
//
// Where members differ, the traits say so: the owner side (version or
// package), the lookup table and the columns the join matches, the entity
// model InsertAll accepts. Contributor links have no updatable column.
//
// Built once from the application container; read-only afterwards and safe
// to call from any number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/query.h"
#include "metadata/db/daos/statements.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/dbcommon/entity.h"
#include "metadata/util/collections/collections.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos::links {

template <class R>
using RowsByOwner = std::map<std::int64_t, std::vector<R>>;

// The operations of every member, by owner ids (version ids or package ids).
template <class Row, class Compound>
class LinkDao : public Linker, public Patcher {
 public:
  using LinkRow = Row;
  using CompoundRow = Compound;
  // AppendClause (from Linker): only the join of the link table to
  // md_versions or md_packages, whatever the values; no columns.

  // One insert per row, in order; the first failure stops (earlier rows
  // stay). True when the affected rows reach the rows (none: true).
  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<Row>& rows) = 0;
  // Every link of the owners; true when at least as many rows went as ids
  // were given (no ids: true).
  virtual WriteOutcome DeleteByOwnerIds(const zv::Context& ctx, const std::vector<std::int64_t>& owner_ids) = 0;
  // DeleteAll (from Patcher): by link id, true when every id removed a row.

  // The owners' links by owner id, in the order read; repeated ids read
  // once, 200 a statement; an owner without links has no entry; no ids, no
  // statement.
  virtual Result<RowsByOwner<Row>> FindByOwnerIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) = 0;
  // The same, each link joined with its lookup row; a link whose lookup row
  // is missing is left out (inner join).
  virtual Result<RowsByOwner<Compound>> FindCompoundByOwnerIds(const zv::Context& ctx,
                                                              const std::vector<std::int64_t>& ids) = 0;
  // InsertAll (from Patcher): every model must be the member's entity model
  // and every converted row its link row, else nothing is written.
  // UpdateAll (from Patcher): each entity's updatable link columns by id.
};

// The names the version side's callers use.
template <class Row, class Compound>
class VersionLinkDao : public LinkDao<Row, Compound> {
 public:
  Result<RowsByOwner<Row>> FindByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return this->FindByOwnerIds(ctx, ids);
  }
  Result<RowsByOwner<Compound>> FindCompoundByVersionIds(const zv::Context& ctx,
                                                         const std::vector<std::int64_t>& ids) {
    return this->FindCompoundByOwnerIds(ctx, ids);
  }
};

// The names the package side's callers use.
template <class Row, class Compound>
class PackageLinkDao : public LinkDao<Row, Compound> {
 public:
  Result<RowsByOwner<Row>> FindByPackageIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return this->FindByOwnerIds(ctx, ids);
  }
  Result<RowsByOwner<Compound>> FindCompoundByPackageIds(const zv::Context& ctx,
                                                         const std::vector<std::int64_t>& ids) {
    return this->FindCompoundByOwnerIds(ctx, ids);
  }
};

// A member whose delete by owner is its Remover's Delete.
template <class Side>
class RemovableLinkDao : public Side, public Remover {
 public:
  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& owner_ids) override {
    return this->DeleteByOwnerIds(ctx, owner_ids);
  }
};

namespace internal {

// Traits of a member:
//   using Row, Compound, Model;
//   static constexpr std::string_view kTable, kOwnerColumn, kEntityTable,
//     kEntityJoinColumn, kLinkJoinColumn, kRowName, kModelName;
//   static std::vector<std::string> EntityColumns();
//   static std::pair<AppendClause, std::vector<std::string>> Join(const std::string& table);
//   static Status Collect(ctx, logger, rows, collect, new_row): the owner
//     side's row reader, collect taking (owner id, row).
template <class Traits, class Base>
class LinkDaoImpl final : public Base {
 public:
  using Row = typename Traits::Row;
  using Compound = typename Traits::Compound;
  using Model = typename Traits::Model;

  explicit LinkDaoImpl(const common::context::container::AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(std::string(Traits::kTable))) {
    insert_ = BuildInsertStatement(container.Ctx(), *database_, *log_, std::string(Traits::kTable), Row::ColumnList());
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria*) override {
    return Traits::Join(std::string(Traits::kTable));
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<Row>& rows) override {
    return daos::Create(ctx, *database_, insert_, rows);
  }

  WriteOutcome DeleteByOwnerIds(const zv::Context& ctx, const std::vector<std::int64_t>& owner_ids) override {
    return daos::Delete(ctx, *database_, std::string(Traits::kTable), std::string(Traits::kOwnerColumn), owner_ids);
  }

  WriteOutcome DeleteAll(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return daos::Delete(ctx, *database_, std::string(Traits::kTable), "id", ids);
  }

  Result<RowsByOwner<Row>> FindByOwnerIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return FindBy<Row>(ctx, ids, [this] {
      return database_->GetStmtBuilder().Select(Row::ColumnList()).From(std::string(Traits::kTable));
    });
  }

  Result<RowsByOwner<Compound>> FindCompoundByOwnerIds(const zv::Context& ctx,
                                                      const std::vector<std::int64_t>& ids) override {
    return FindBy<Compound>(ctx, ids, [this] {
      return ManyRelationJoinStatement(database_->GetStmtBuilder(), std::string(Traits::kTable),
                                       std::string(Traits::kEntityTable), std::string(Traits::kEntityJoinColumn),
                                       std::string(Traits::kLinkJoinColumn), Row::ColumnList(),
                                       Traits::EntityColumns());
    });
  }

  WriteOutcome InsertAll(const zv::Context& ctx, const ToFullDbEntityFunc& to_row,
                         const std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>& wanted) override {
    // Each model's kind before its conversion, every row checked before
    // the first insert.
    auto rows = ConvertAll<Row, Model>(to_row, wanted, Traits::kRowName, Traits::kModelName);
    if (!rows) return {false, Fail(rows.error())};
    return daos::Create(ctx, *database_, insert_, *rows);
  }

  WriteOutcome UpdateAll(const zv::Context& ctx,
                         const std::vector<std::shared_ptr<model::dbcommon::DbEntity>>& entities) override {
    return ExecUpdate(ctx, *database_, std::string(Traits::kTable), entities);
  }

 private:
  template <class R, class MakeSelect>
  Result<RowsByOwner<R>> FindBy(const zv::Context& ctx, const std::vector<std::int64_t>& ids,
                                const MakeSelect& make_select) {
    RowsByOwner<R> out;
    if (ids.empty()) return out;
    auto distinct = util::collections::DistinctInt64(ids);
    static ListLookupTexts texts;  // one select per instance: by batch length
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto text = texts.Get(database_->DbType(), Traits::kTable, Traits::kOwnerColumn, batch.size(),
                            [&]() -> Result<std::string> {
                              auto stmt = make_select().Where(InList(std::string(Traits::kOwnerColumn), batch)).ToSql();
                              if (!stmt) return Fail(stmt.error());
                              return std::move(stmt->text);
                            });
      if (!text) return Fail(text.error());
      auto args = Int64ToInterfaces(batch);
      auto rows = database_->ExecuteQuery(ctx, **text, args);
      if (!rows) return Fail(rows.error());
      return Traits::Collect(
          ctx, *log_, std::move(*rows),
          [&](std::int64_t owner, auto row) -> Status {
            out[owner].push_back(std::move(static_cast<R&>(*row)));
            return Ok();
          },
          [] { return std::make_unique<R>(); });
    });
    if (!st) return Fail(st.error());
    return out;
  }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
};

}  // namespace internal
}  // namespace zv::metadata::db::daos::links
