// The property sub-table DAOs, written once for the six tables: name-value
// pairs (qualifiers, user properties) and tags, owned by versions or by
// packages. Each member inserts rows, reads the rows of many owners (also
// as a one-result asynchronous read), deletes by owner or by row id,
// patches one owner's rows to a wanted list, and joins its table to a
// composite query.
//
// Where members differ, the traits say so: tags are lower-cased by Create
// only; the package side answers an empty id list locally, drops repeated
// ids and keeps the rows read before a failing batch, the version side sends
// ids as given and answers no rows on a failure.
//
// Built once from the application container; read-only afterwards and safe
// to call from any number of tasks at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/id_generator.h"
#include "metadata/db/daos/query.h"
#include "metadata/db/daos/statements.h"
#include "metadata/db/daos/sub.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/dbcommon/entity.h"
#include "metadata/util/collections/collections.h"
#include "platform/encoding/lower.h"

namespace zv::metadata::db::daos {

// What the asynchronous read of a property DAO sends: the rows by owner id,
// or the error.
template <class Row>
struct PropertiesResult {
  std::map<std::int64_t, std::vector<Row>> Rows;
  std::optional<Error> Err;
};

// The operations of every member; FindByOwnerIds is FindByPackageIds or
// FindByVersionIds.
template <class Row, class Model>
class PropertyDao : public Linker, public Remover, public Patcher {
 public:
  // One insert per row (tags lower-cased); the first failure stops.
  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<Row>& rows) = 0;
  // Delete (from Remover): every row of the owners, one statement.
  // DeleteAll (from Patcher): the rows by their own ids, one statement.
  virtual Result<std::map<std::int64_t, std::vector<Row>>> FindByOwnerIds(const zv::Context& ctx,
                                                                          const std::vector<std::int64_t>& ids) = 0;
  // The owner's rows brought in line with `wanted`: matched rows keep their
  // ids, unmatched entries are inserted with fresh ids, the remaining rows
  // deleted in one statement.
  virtual WriteOutcome Update(const zv::Context& ctx, std::int64_t owner_id,
                              const std::vector<std::shared_ptr<Model>>& wanted) = 0;
};

template <class Row, class Model>
class PackagePropertyDao : public PropertyDao<Row, Model>, public PackageSub<PropertiesResult<Row>> {
 public:
  Result<std::map<std::int64_t, std::vector<Row>>> FindByPackageIds(const zv::Context& ctx,
                                                                    const std::vector<std::int64_t>& ids) {
    return this->FindByOwnerIds(ctx, ids);
  }
};

template <class Row, class Model>
class VersionPropertyDao : public PropertyDao<Row, Model>, public VersionSub<PropertiesResult<Row>> {
 public:
  Result<std::map<std::int64_t, std::vector<Row>>> FindByVersionIds(const zv::Context& ctx,
                                                                    const std::vector<std::int64_t>& ids) {
    return this->FindByOwnerIds(ctx, ids);
  }
};

namespace internal {

// Traits of a member:
//   using Row, Model; static constexpr std::int64_t Row::*kOwner;
//   static constexpr bool kPackageSide, kTag;
//   static constexpr std::string_view kTable, kOwnerColumn, kOwnerTable, kRowName;
//   static bool ValueNotNull(Dialect): the value column refuses NULL there.
template <class Traits, class Base>
class PropertyDaoImpl final : public Base {
 public:
  using Row = typename Traits::Row;
  using Model = typename Traits::Model;
  using RowsByOwner = std::map<std::int64_t, std::vector<Row>>;

  PropertyDaoImpl(const common::context::container::AppContainer& container,
                  std::shared_ptr<storage::common::IdGenerator> ids)
      : database_(container.Database()),
        log_(container.Logger()->GetLogger(std::string(Traits::kTable))),
        ids_(std::move(ids)) {
    insert_ = BuildInsertStatement(container.Ctx(), *database_, *log_, std::string(Traits::kTable), Row::ColumnList());
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) override {
    static const std::vector<std::string> columns =
        Traits::kTag ? std::vector<std::string>{"value"} : std::vector<std::string>{"name", "value"};
    return BuildAppendClause(std::string(Traits::kTable), std::string(Traits::kOwnerColumn),
                             std::string(Traits::kOwnerTable), "id", criteria, columns);
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<Row>& rows) override {
    // Copied only when a row is to change: a lower-cased tag, a value-less
    // entry where the column takes no NULL.
    bool changes = false;
    for (const auto& r : rows) {
      if constexpr (Traits::kTag) {
        changes = changes || platform::encoding::ToLower(r.Value) != r.Value;
      } else {
        changes = changes || (!r.Value && Traits::ValueNotNull(database_->DbType()));
      }
    }
    if (!changes) return daos::Create(ctx, *database_, insert_, rows);
    std::vector<Row> copies = rows;
    for (auto& r : copies) {
      if constexpr (Traits::kTag) r.Value = platform::encoding::ToLower(r.Value);
    }
    return Write(ctx, std::move(copies));
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return daos::Delete(ctx, *database_, std::string(Traits::kTable), std::string(Traits::kOwnerColumn), ids);
  }

  WriteOutcome DeleteAll(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return daos::Delete(ctx, *database_, std::string(Traits::kTable), "id", ids);
  }

  Result<RowsByOwner> FindByOwnerIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    RowsByOwner out;
    if (auto st = FindInto(ctx, ids, out); !st) return Fail(st.error());
    return out;
  }

  void FindByAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                   std::shared_ptr<ResultChannel<PropertiesResult<Row>>> results) {
    PropertiesResult<Row> result;
    if (!ids.empty()) {
      auto st = FindInto(ctx, util::collections::DistinctInt64(std::move(ids)), result.Rows);
      if (!st) {
        result.Err = st.error();
        // The package side sends the rows read before the failure too.
        if constexpr (!Traits::kPackageSide) result.Rows.clear();
      }
    }
    results->Send(ctx, std::move(result));
  }

  WriteOutcome InsertAll(const zv::Context& ctx, const ToFullDbEntityFunc& to_row,
                         const std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>& wanted) override {
    auto rows = ConvertAll<Row, Model>(to_row, wanted, Traits::kRowName, TypeName<Model>());
    if (!rows) return {false, Fail(rows.error())};
    return Write(ctx, std::move(*rows));
  }

  WriteOutcome Update(const zv::Context& ctx, std::int64_t owner_id,
                      const std::vector<std::shared_ptr<Model>>& wanted) override {
    RowsByOwner stored_by_owner;
    std::array<std::int64_t, 1> owner = {owner_id};
    if (auto st = FindBatch(ctx, owner, stored_by_owner); !st) return {false, Fail(st.error())};
    std::vector<std::shared_ptr<model::dbcommon::DbEntity>> stored;
    for (auto& r : stored_by_owner[owner_id]) stored.push_back(std::make_shared<Row>(std::move(r)));
    std::vector<std::shared_ptr<const model::dbcommon::EntityModel>> models(wanted.begin(), wanted.end());
    auto patch = model::dbcommon::NewEntityListPatch(std::move(stored), std::move(models));
    if (!patch) return {false, Fail(patch.error())};
    ToFullDbEntityFunc to_row = [&](const model::dbcommon::EntityModel& m) -> Result<std::shared_ptr<model::records::Table>> {
      const auto* typed = dynamic_cast<const Model*>(&m);
      if (typed == nullptr) return Fail(ModelKindError(m, TypeName<Model>()));
      return std::make_shared<Row>(typed->ToDaoModel(ids_->NextId(), owner_id));
    };
    return UpdateIncremental(ctx, *this, to_row, *patch);
  }

  WriteOutcome UpdateAll(const zv::Context& ctx,
                         const std::vector<std::shared_ptr<model::dbcommon::DbEntity>>& entities) override {
    return ExecUpdate(ctx, *database_, std::string(Traits::kTable), entities);
  }

  void FindByPackageIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                             std::shared_ptr<ResultChannel<PropertiesResult<Row>>> results) {
    FindByAsync(ctx, std::move(ids), std::move(results));
  }
  void FindByVersionIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                             std::shared_ptr<ResultChannel<PropertiesResult<Row>>> results) {
    FindByAsync(ctx, std::move(ids), std::move(results));
  }

 private:
  Status FindInto(const zv::Context& ctx, const std::vector<std::int64_t>& ids, RowsByOwner& out) {
    if constexpr (Traits::kPackageSide) {
      // No statement for no owners; repeated owners are read once.
      if (ids.empty()) return Ok();
      auto distinct = util::collections::DistinctInt64(ids);
      return ForEachBatch<std::int64_t>(distinct, [&](auto batch) { return FindBatch(ctx, batch, out); });
    } else {
      return ForEachBatch<std::int64_t>(ids, [&](auto batch) { return FindBatch(ctx, batch, out); });
    }
  }

  // One insert per row. Where the value column refuses NULL, an unset value
  // is written as the empty text, which reads back unset as elsewhere.
  WriteOutcome Write(const zv::Context& ctx, std::vector<Row> rows) {
    if constexpr (!Traits::kTag) {
      if (Traits::ValueNotNull(database_->DbType())) {
        for (auto& r : rows) {
          if (!r.Value) r.Value = std::string();
        }
      }
    }
    return daos::Create(ctx, *database_, insert_, rows);
  }

  Status FindBatch(const zv::Context& ctx, std::span<const std::int64_t> batch, RowsByOwner& out) {
    auto read =
        FindRowsByOwners<Row>(ctx, *database_, std::string(Traits::kTable), std::string(Traits::kOwnerColumn), batch);
    if (!read) return Fail(read.error());
    for (auto& r : *read) out[r.*Traits::kOwner].push_back(std::move(r));
    return Ok();
  }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::shared_ptr<storage::common::IdGenerator> ids_;
  std::string insert_;
};

}  // namespace internal
}  // namespace zv::metadata::db::daos
