// The DAOs of the tables with one row per owner, written whole and read
// whole: the statistics (md_ver_stats, md_pkg_stats), whose counters
// CreateOrIncrement also adds to inside one UPDATE, the vulnerability
// summaries (md_ver_vulns_sum, md_pkg_vulns_sum) and the package
// descriptions (md_pkg_descriptions).
//
// Built once from the application container; read-only afterwards and safe
// to call from any number of tasks at once.
#pragma once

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
#include "metadata/db/daos/query.h"
#include "metadata/db/daos/statements.h"
#include "metadata/db/daos/sub.h"
#include "metadata/db/daos/writes.h"
#include "metadata/util/collections/collections.h"

namespace zv::metadata::db::daos {

// What the asynchronous read sends: the row of each owner that has one, or
// the error (the descriptions send the rows read before it too).
template <class Row>
struct StatsResult {
  std::map<std::int64_t, Row> Stats;
  std::optional<Error> Err;
};

template <class Row, class Owner>
class OwnerRowDao : public Linker, public Remover {
 public:
  // One insert per row; the first failure stops. The summaries and the
  // descriptions skip rows whose owner id is 0.
  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<Row>& rows) = 0;
  // Delete (from Remover): the rows of the owners, one statement.
  // Repeated ids are read once; owners without a row have no key.
  virtual Result<std::map<std::int64_t, Row>> FindByOwnerIds(const zv::Context& ctx,
                                                             const std::vector<std::int64_t>& ids) = 0;
  // Replaces the owner's row by `row` (its own owner id kept); absent: true
  // and nothing changes.
  virtual WriteOutcome Update(const zv::Context& ctx, const Owner& owner, const std::optional<Row>& row) = 0;
};

template <class Row, class Owner>
class StatsDao : public OwnerRowDao<Row, Owner> {
 public:
  // Adds the row's counts to the owner's row, or creates it with them. True
  // also for a zero increment on an existing row (matched rows count).
  virtual WriteOutcome CreateOrIncrement(const zv::Context& ctx, const Row& row) = 0;
};

template <class Row, class Owner>
class VersionOwnerRowDao : public OwnerRowDao<Row, Owner>, public VersionSub<StatsResult<Row>> {
 public:
  Result<std::map<std::int64_t, Row>> FindByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return this->FindByOwnerIds(ctx, ids);
  }
};

template <class Row, class Owner>
class PackageOwnerRowDao : public OwnerRowDao<Row, Owner>, public PackageSub<StatsResult<Row>> {
 public:
  Result<std::map<std::int64_t, Row>> FindByPackageIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return this->FindByOwnerIds(ctx, ids);
  }
};

template <class Row, class Owner>
class VersionStatsDaoOf : public StatsDao<Row, Owner>, public VersionSub<StatsResult<Row>> {
 public:
  Result<std::map<std::int64_t, Row>> FindByVersionIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return this->FindByOwnerIds(ctx, ids);
  }
};

template <class Row, class Owner>
class PackageStatsDaoOf : public StatsDao<Row, Owner>, public PackageSub<StatsResult<Row>> {
 public:
  Result<std::map<std::int64_t, Row>> FindByPackageIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) {
    return this->FindByOwnerIds(ctx, ids);
  }
};

namespace internal {

// The error `message` ("...%v") around `cause`.
Error WrapStatsError(const std::string& message, const Error& cause);

// `column + increment` held at the 64-bit bounds instead of going past them
// (PostgreSQL and MariaDB would refuse the statement, SQLite would store a
// float no read takes back). The sign of the increment picks the form, so
// no engine computes with the placeholder: its type comes from the column.
platform::sql::builder::SqlizerPtr SaturatingAdd(const std::string& column, const platform::sql::Value& increment);

// Traits of a member:
//   using Row, Owner; static constexpr std::int64_t Row::*kOwner;
//   static constexpr bool kRejectRepeated: a second row of one owner in a
//     find is a data inconsistency (else it replaces the first);
//   static constexpr bool kSkipZeroOwner: Create leaves out owner id 0;
//   static constexpr bool kNoClause: AppendClause always answers nothing;
//   static constexpr bool kKeepRowsOnFailure: the asynchronous read sends
//     the rows read before a failure too;
//   static constexpr std::string_view kTable, kOwnerColumn, kOwnerTable, kBuildFailure;
//   static std::vector<std::string> Fields(): AppendClause's fields, in order.
// The counters are the row's columns after the owner id, in column order.
template <class Traits, class Base>
class StatsDaoImpl final : public Base {
 public:
  using Row = typename Traits::Row;
  using Owner = typename Traits::Owner;
  using ByOwner = std::map<std::int64_t, Row>;

  explicit StatsDaoImpl(const common::context::container::AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(std::string(Traits::kTable))) {
    insert_ = BuildInsertStatement(container.Ctx(), *database_, *log_, std::string(Traits::kTable), Row::ColumnList());
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const FieldCriteria* criteria) override {
    if constexpr (Traits::kNoClause) return {};
    static const std::vector<std::string> fields = Traits::Fields();
    return BuildAppendClause(std::string(Traits::kTable), std::string(Traits::kOwnerColumn),
                             std::string(Traits::kOwnerTable), "id", criteria, fields);
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<Row>& rows) override {
    if constexpr (Traits::kSkipZeroOwner) {
      std::vector<Row> kept;
      for (const auto& r : rows) {
        if (r.*Traits::kOwner != 0) kept.push_back(r);
      }
      return daos::Create(ctx, *database_, insert_, kept);
    }
    return daos::Create(ctx, *database_, insert_, rows);
  }

  // Overrides StatsDao's; a plain member of the other kinds.
  WriteOutcome CreateOrIncrement(const zv::Context& ctx, const Row& row) {
    const auto& columns = Row::ColumnList();
    auto values = row.Values();
    auto update = database_->GetStmtBuilder().Update(std::string(Traits::kTable));
    for (std::size_t i = 1; i < columns.size(); ++i) update = update.Set(columns[i], internal::SaturatingAdd(columns[i], values[i]));
    auto stmt = update.Where(std::string(Traits::kOwnerColumn) + " = ?", {values[0]}).ToSql();
    if (!stmt) return {false, Fail(WrapStatsError(std::string(Traits::kBuildFailure), stmt.error()))};
    auto n = database_->ExecuteStatement(ctx, stmt->text, stmt->args);
    if (!n) return {false, Fail(WrapStatsError("Failed to execute update statement with error: %v", n.error()))};
    if (*n > 0) return {true, Ok()};
    auto created = Create(ctx, {row});
    if (!created.status) {
      return {false, Fail(WrapStatsError("Failed to execute create statement with error: %v", created.status.error()))};
    }
    return created;
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return daos::Delete(ctx, *database_, std::string(Traits::kTable), std::string(Traits::kOwnerColumn), ids);
  }

  Result<ByOwner> FindByOwnerIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    ByOwner out;
    if (auto st = FindInto(ctx, ids, out); !st) return Fail(st.error());
    return out;
  }

  Status FindInto(const zv::Context& ctx, const std::vector<std::int64_t>& ids, ByOwner& out) {
    // Repeated ids are read once: otherwise one row would be read twice.
    auto distinct = util::collections::DistinctInt64(ids);
    return ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto read = FindRowsByOwners<Row>(ctx, *database_, std::string(Traits::kTable),
                                        std::string(Traits::kOwnerColumn), batch);
      if (!read) return Fail(read.error());
      for (auto& r : *read) {
        auto id = r.*Traits::kOwner;
        if (Traits::kRejectRepeated && out.contains(id)) {
          return Fail(Error("finding stats by version id failed. data inconsistency, more than one in "
                            "MetadataVersionStats with VersionId: " +
                            std::to_string(id)));
        }
        out.insert_or_assign(id, std::move(r));
      }
      return Ok();
    });
  }

  WriteOutcome Update(const zv::Context& ctx, const Owner& owner, const std::optional<Row>& row) override {
    auto updated = daos::Update(ctx, *this, owner.Id, !row.has_value(), [&]() -> Result<bool> {
      auto created = Create(ctx, {*row});
      if (!created.status) return Fail(created.status.error());
      return created.flag;
    });
    if (!updated) return {false, Fail(updated.error())};
    return {*updated, Ok()};
  }

  void FindAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                 std::shared_ptr<ResultChannel<StatsResult<Row>>> results) {
    StatsResult<Row> result;
    if (!ids.empty()) {
      if (auto st = FindInto(ctx, ids, result.Stats); !st) {
        result.Err = st.error();
        if constexpr (!Traits::kKeepRowsOnFailure) result.Stats.clear();
      }
    }
    results->Send(ctx, std::move(result));
  }
  void FindByVersionIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                             std::shared_ptr<ResultChannel<StatsResult<Row>>> results) {
    FindAsync(ctx, std::move(ids), std::move(results));
  }
  void FindByPackageIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                             std::shared_ptr<ResultChannel<StatsResult<Row>>> results) {
    FindAsync(ctx, std::move(ids), std::move(results));
  }

 private:
  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
};

}  // namespace internal
}  // namespace zv::metadata::db::daos
