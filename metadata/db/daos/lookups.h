// The lookup DAOs, written once for md_licenses, md_contributors and
// md_sources: one row per distinct name, shared by every version or package
// that names it, found by id or name and joined to the link tables.
//
// Built once from the application container; read-only afterwards and safe
// to call from any number of tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/clauses.h"
#include "metadata/db/daos/query.h"
#include "metadata/db/daos/statements.h"
#include "metadata/db/daos/writes.h"
#include "metadata/util/collections/collections.h"

namespace zv::metadata::db::daos {

template <class Row>
class LookupDao {
 public:
  virtual ~LookupDao() = default;
  // The lookup table joined to `link_table` (none when empty) and its
  // filter columns' where and sort entries; the accepted columns.
  virtual std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const std::string& link_table,
                                                                              const FieldCriteria* criteria) = 0;
  // One insert per row; the first failure (a stored name) stops.
  virtual WriteOutcome Create(const zv::Context& ctx, const std::vector<Row>& rows) = 0;
  // Repeated ids read once, 200 a statement; none: no statement.
  virtual Result<std::map<std::int64_t, Row>> FindByIds(const zv::Context& ctx,
                                                        const std::vector<std::int64_t>& ids) = 0;
  // Equality as the database compares the column, keyed by the stored name;
  // 200 names a statement; none: no statement.
  virtual Result<std::map<std::string, Row>> FindByName(const zv::Context& ctx,
                                                        const std::vector<std::string>& names) = 0;
};

namespace internal {

// Traits of a member:
//   using Row; static constexpr std::string_view kTable, kLookupColumn,
//   kLinkColumn, kRepeatedId, kRepeatedName;
//   static std::vector<std::string> Filters().
template <class Traits>
class LookupDaoImpl final : public LookupDao<typename Traits::Row> {
 public:
  using Row = typename Traits::Row;

  explicit LookupDaoImpl(const common::context::container::AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(std::string(Traits::kTable))) {
    insert_ = BuildInsertStatement(container.Ctx(), *database_, *log_, std::string(Traits::kTable), Row::ColumnList());
  }

  std::pair<daos::AppendClause, std::vector<std::string>> AppendClause(const std::string& link_table,
                                                                      const FieldCriteria* criteria) override {
    static const std::vector<std::string> filters = Traits::Filters();
    return BuildAppendClause(std::string(Traits::kTable), std::string(Traits::kLookupColumn), link_table,
                             std::string(Traits::kLinkColumn), criteria, filters);
  }

  WriteOutcome Create(const zv::Context& ctx, const std::vector<Row>& rows) override {
    return daos::Create(ctx, *database_, insert_, rows);
  }

  Result<std::map<std::int64_t, Row>> FindByIds(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    std::map<std::int64_t, Row> out;
    auto distinct = util::collections::DistinctInt64(ids);
    auto st = ForEachBatch<std::int64_t>(distinct, [&](std::span<const std::int64_t> batch) -> Status {
      auto read = FindRowsByOwners<Row>(ctx, *database_, std::string(Traits::kTable), "id", batch);
      if (!read) return Fail(read.error());
      for (auto& r : *read) {
        auto id = r.Id;
        if (!out.emplace(id, std::move(r)).second) {
          return Fail(Error(std::string(Traits::kRepeatedId) + std::to_string(id)));
        }
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

  Result<std::map<std::string, Row>> FindByName(const zv::Context& ctx,
                                                const std::vector<std::string>& names) override {
    std::map<std::string, Row> out;
    auto st = ForEachBatch<std::string>(names, [&](std::span<const std::string> batch) -> Status {
      auto stmt = database_->GetStmtBuilder()
                      .Select(Row::ColumnList())
                      .From(std::string(Traits::kTable))
                      .Where(platform::sql::builder::Eq({{"name", StringToInterfaces(batch)}}))
                      .ToSql();
      if (!stmt) return Fail(stmt.error());
      auto rows = database_->ExecuteQuery(ctx, stmt->text, stmt->args);
      if (!rows) return Fail(rows.error());
      auto read = model::records::ScanAll<Row>(std::move(*rows));
      if (!read) return Fail(read.error());
      for (auto& r : *read) {
        auto name = r.Name;
        // A name repeated in the list is read once per batch it is in.
        if (auto it = out.find(name); it != out.end()) {
          if (it->second.Id == r.Id) continue;
          return Fail(Error(std::string(Traits::kRepeatedName) + name));
        }
        out.emplace(std::move(name), std::move(r));
      }
      return Ok();
    });
    if (!st) return Fail(st.error());
    return out;
  }

 private:
  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
};

}  // namespace internal
}  // namespace zv::metadata::db::daos
