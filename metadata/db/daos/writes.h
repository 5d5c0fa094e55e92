// The shared write operations of the data access objects and storage
// services: inserts of row lists, the insert of a shared row another
// request may have made first, updates and deletes by id, the replacement
// of an owner's single sub-row, child-list patches, and batches of 200.
//
// Stateless functions; they run on the caller's task through the bearer
// (inside the context's transaction when it carries one).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "commons/log/logger.h"
#include "metadata/base/db/bearer.h"
#include "metadata/model/dbcommon/entity.h"
#include "metadata/model/records/table.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos {

using base::db::DatabaseBearer;
using base::db::Value;

// Most values one batch, and so one IN list, carries.
inline constexpr std::size_t kBatchSize = 200;

// The outcome of a write that reports both a flag (all done, or something
// changed, as each operation says) and an error; both may be set.
struct [[nodiscard]] WriteOutcome {
  bool flag = false;
  Status status = Ok();
};

// A sub-table data access object that deletes by ids.
class Remover {
 public:
  virtual ~Remover() = default;
  virtual WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) = 0;
};

// A wanted child as the complete row to insert (ids and owner filled in).
using ToFullDbEntityFunc = std::function<Result<std::shared_ptr<model::records::Table>>(const model::dbcommon::EntityModel&)>;

// A sub-table data access object that applies child-list patches.
class Patcher {
 public:
  virtual ~Patcher() = default;
  virtual WriteOutcome DeleteAll(const zv::Context& ctx, const std::vector<std::int64_t>& ids) = 0;
  virtual WriteOutcome InsertAll(const zv::Context& ctx, const ToFullDbEntityFunc& to_row,
                                 const std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>& wanted) = 0;
  virtual WriteOutcome UpdateAll(const zv::Context& ctx,
                                 const std::vector<std::shared_ptr<model::dbcommon::DbEntity>>& entities) = 0;
};

// Runs `insert` once per row with its Values. The first failure ends the
// call (false and the error; earlier rows stay). Otherwise true when the
// affected rows are at least the rows (none: true).
WriteOutcome Create(const zv::Context& ctx, DatabaseBearer& bearer, std::string_view insert,
                    std::span<const model::records::Table* const> rows);
template <class R>
  requires std::is_base_of_v<model::records::Table, R>
WriteOutcome Create(const zv::Context& ctx, DatabaseBearer& bearer, std::string_view insert, const std::vector<R>& rows) {
  // The few rows of a usual write are listed on the stack.
  constexpr std::size_t kOnStack = 16;
  if (rows.size() <= kOnStack) {
    std::array<const model::records::Table*, kOnStack> list;
    for (std::size_t i = 0; i < rows.size(); ++i) list[i] = &rows[i];
    return Create(ctx, bearer, insert, std::span<const model::records::Table* const>(list.data(), rows.size()));
  }
  std::vector<const model::records::Table*> list;
  list.reserve(rows.size());
  for (const auto& r : rows) list.push_back(&r);
  return Create(ctx, bearer, insert, list);
}

// Inserts a shared row (license, source, repository, file...) that a
// parallel request may have inserted first. A failed insert is only logged
// at debug level ("Can't create <name>. Will continue, assuming previously
// created"); callers read the row back. On PostgreSQL and SQL Server, where
// a failed statement spoils its transaction, the insert runs under a
// savepoint of the caller's transaction when the context carries one (rolled
// back to on failure), and in a transaction of its own otherwise unless
// `stay_in_caller_transaction`. Returns an error only when that transaction
// or savepoint cannot be had, or rolling back to the savepoint fails (the
// caller's transaction is then unusable). An exception from `create` is
// rethrown after the rollback.
Status TryCreate(const zv::Context& ctx, commons::log::Logger& logger, std::string_view entity_name,
                 DatabaseBearer& bearer, const std::function<Result<bool>(const zv::Context&)>& create,
                 bool stay_in_caller_transaction);

// Updates each entity's updatable columns by its id. The flag tells whether
// any row changed, also when a later update failed; an entity without
// updatable columns fails with "update statements must have at least one
// Set clause".
WriteOutcome ExecUpdate(const zv::Context& ctx, DatabaseBearer& bearer, const std::string& table,
                        const std::vector<std::shared_ptr<model::dbcommon::DbEntity>>& entities);

// Deletes the rows whose `column` is one of `ids`, in batches of 200 ids;
// true when the affected rows add up to at least the ids (none: true).
WriteOutcome Delete(const zv::Context& ctx, DatabaseBearer& bearer, const std::string& table,
                    const std::string& column, const std::vector<std::int64_t>& ids);

// Replaces the single sub-row of `owner_id`: with `skip` nothing changes
// and the result is true; otherwise the owner's rows are deleted through
// `remover` and `create`'s result is returned.
Result<bool> Update(const zv::Context& ctx, Remover& remover, std::int64_t owner_id, bool skip,
                    const std::function<Result<bool>()>& create);

// Applies `patch` through `patcher`: inserts, then updates, then deletes,
// stopping at the first error; the flag tells whether anything changed.
WriteOutcome UpdateIncremental(const zv::Context& ctx, Patcher& patcher, const ToFullDbEntityFunc& to_row,
                               const model::dbcommon::EntityListPatch& patch);

// "failed to convert <address> of type *<kind> to type *<want>" for a model
// of another kind than a patcher accepts.
Error ModelKindError(const model::dbcommon::EntityModel& model, std::string_view want);
// The same for a converted row of another type than the patcher writes.
Error RowKindError(const model::records::Table* row, std::string_view want);

// The readable (demangled) name of T, for the messages above.
std::string DemangledName(const std::type_info& type);
template <class T>
std::string TypeName() {
  return DemangledName(typeid(T));
}

// Each wanted child through `to_row`, every row checked to be an R before
// anything is written: a null model, a conversion error or a row of another
// kind ends the call. `kind` names R in the message ("MetadataFileVersion").
// With M given, each model must also be an M before it is converted, else
// ModelKindError naming `model_name` ("file.Model").
template <class R, class M = void>
Result<std::vector<R>> ConvertAll(const ToFullDbEntityFunc& to_row,
                                  const std::vector<std::shared_ptr<const model::dbcommon::EntityModel>>& wanted,
                                  std::string_view kind, std::string_view model_name = {}) {
  std::vector<R> rows;
  rows.reserve(wanted.size());
  for (const auto& model : wanted) {
    if (model == nullptr) return Fail(Error("failed to convert <nil> to type *dbmodels." + std::string(kind)));
    if constexpr (!std::is_void_v<M>) {
      if (dynamic_cast<const M*>(model.get()) == nullptr) return Fail(ModelKindError(*model, model_name));
    }
    auto row = to_row(*model);
    if (!row) return Fail(row.error());
    const auto* typed = dynamic_cast<const R*>(row->get());
    if (typed == nullptr) return Fail(RowKindError(row->get(), "dbmodels." + std::string(kind)));
    rows.push_back(*typed);
  }
  return rows;
}

// Calls `call` with consecutive batches of at most 200 values, in order,
// stopping at the first error, which is returned. No values, no call.
template <class T, class Call>
Status ForEachBatch(std::span<const T> values, Call&& call) {
  for (std::size_t at = 0; at < values.size(); at += kBatchSize) {
    auto batch = values.subspan(at, std::min(kBatchSize, values.size() - at));
    if (Status st = call(batch); !st) return st;
  }
  return Ok();
}

// A batch function that is a null std::function or pointer fails with
// "batching failed, bad argument - f can't be nil".
template <class F>
Status CheckBatchFunction(const F& f) {
  if constexpr (std::is_constructible_v<bool, const F&>) {
    if (!static_cast<bool>(f)) return Fail(Error("batching failed, bad argument - f can't be nil"));
  }
  return Ok();
}

// `f(ctx, batch, handler)` for each batch of `ids`; the handler (usually
// collecting rows) passes through unchanged.
template <class F, class Handler>
Status Batching(const zv::Context& ctx, const F& f, std::span<const std::int64_t> ids, Handler& handler) {
  if (auto st = CheckBatchFunction(f); !st) return st;
  return ForEachBatch<std::int64_t>(ids, [&](std::span<const std::int64_t> batch) { return f(ctx, batch, handler); });
}
// As Batching, passing `flag` on to each call.
template <class F, class Handler>
Status BatchingWithFlag(const zv::Context& ctx, const F& f, std::span<const std::int64_t> ids, Handler& handler,
                        bool flag) {
  if (auto st = CheckBatchFunction(f); !st) return st;
  return ForEachBatch<std::int64_t>(ids,
                                    [&](std::span<const std::int64_t> batch) { return f(ctx, batch, handler, flag); });
}
// As Batching over texts.
template <class F, class Handler>
Status BatchingStr(const zv::Context& ctx, const F& f, std::span<const std::string> values, Handler& handler) {
  if (auto st = CheckBatchFunction(f); !st) return st;
  return ForEachBatch<std::string>(values, [&](std::span<const std::string> batch) { return f(ctx, batch, handler); });
}

// The values as statement arguments, same order.
std::vector<Value> Int64ToInterfaces(std::span<const std::int64_t> values);
std::vector<Value> StringToInterfaces(std::span<const std::string> values);

// The warning "Could not close successfully %+v" when there is an error.
void HandleCloseErrorIfExists(const zv::Context& ctx, commons::log::Logger& logger, const std::optional<Error>& err);

}  // namespace zv::metadata::db::daos
