#include "metadata/db/daos/writes.h"

#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "metadata/base/db/tx.h"
#include "metadata/db/daos/query.h"
#include "metadata/db/daos/statements.h"
#include "platform/format/format.h"

namespace zv::metadata::db::daos {
namespace {

namespace db = base::db;

// The three statements of a savepoint, per dialect; release may be empty.
struct SavepointSql {
  std::string set, rollback, release;
};

// One name for every savepoint: they nest strictly (a newer one of the same
// name hides the older until released), and fixed texts stay prepared on
// the connection instead of each taking a prepare of its own.
SavepointSql SavepointFor(db::Dialect dialect) {
  const std::string name = "zv_try_create";
  if (dialect == db::Dialect::kMssql) return {"SAVE TRANSACTION " + name, "ROLLBACK TRANSACTION " + name, ""};
  return {"SAVEPOINT " + name, "ROLLBACK TO SAVEPOINT " + name, "RELEASE SAVEPOINT " + name};
}

void LogNotCreated(const zv::Context& ctx, commons::log::Logger& logger, std::string_view name,
                   const Result<bool>& created) {
  if (!created) {
    logger.Debugfc(ctx, "Can't create %v. Will continue, assuming previously created (err: %v)", name,
                   created.error());
  } else if (!*created) {
    logger.Debugfc(ctx, "Can't create %v. Will continue, assuming previously created", name);
  }
}

bool Succeeded(const Result<bool>& created) { return created && *created; }

// The insert under a savepoint of the caller's transaction.
Status UnderSavepoint(const zv::Context& ctx, commons::log::Logger& logger, std::string_view name,
                      DatabaseBearer& bearer, const std::function<Result<bool>(const zv::Context&)>& create) {
  auto sql = SavepointFor(bearer.DbType());
  if (auto set = bearer.ExecuteStatement(ctx, sql.set, {}); !set) return Fail(set.error());
  Result<bool> created = false;
  try {
    created = create(ctx);
  } catch (...) {
    (void)bearer.ExecuteStatement(ctx, sql.rollback, {});  // the exception is what the caller must see
    throw;
  }
  LogNotCreated(ctx, logger, name, created);
  if (!Succeeded(created)) {
    if (auto back = bearer.ExecuteStatement(ctx, sql.rollback, {}); !back) return Fail(back.error());
  }
  if (!sql.release.empty()) {
    if (auto released = bearer.ExecuteStatement(ctx, sql.release, {}); !released) return Fail(released.error());
  }
  return Ok();
}

// The insert in a transaction of its own.
Status InOwnTransaction(const zv::Context& ctx, commons::log::Logger& logger, std::string_view name,
                        DatabaseBearer& bearer, const std::function<Result<bool>(const zv::Context&)>& create) {
  auto tctx = db::WithTransaction(ctx, logger, bearer);
  if (!tctx) return Fail(tctx.error());
  Result<bool> created = false;
  std::exception_ptr failure;
  try {
    created = create(*tctx);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) LogNotCreated(*tctx, logger, name, created);
  Status work = created ? Ok() : Status(Fail(created.error()));
  Status finished = db::FinishTransaction(*tctx, bearer, logger, failure, [&] { return work; });
  bool is_work_error = !work && !finished && finished.error().Is(work.error());
  if (!finished && !is_work_error) {
    logger.Debugfc(*tctx, "Failed finishing parallel transaction for insert op: %+v", finished.error());
  }
  return Ok();
}

}  // namespace

WriteOutcome Create(const zv::Context& ctx, DatabaseBearer& bearer, std::string_view insert,
                    std::span<const model::records::Table* const> rows) {
  std::int64_t affected = 0;
  std::vector<Value> values;
  for (const auto* row : rows) {
    row->ValuesInto(values);
    auto n = bearer.ExecuteStatement(ctx, insert, values);
    if (!n) return {false, Fail(n.error())};
    affected += *n;
  }
  return {affected >= static_cast<std::int64_t>(rows.size())};
}

Status TryCreate(const zv::Context& ctx, commons::log::Logger& logger, std::string_view entity_name,
                 DatabaseBearer& bearer, const std::function<Result<bool>(const zv::Context&)>& create,
                 bool stay_in_caller_transaction) {
  auto dialect = bearer.DbType();
  bool spoils_transaction = dialect == db::Dialect::kMssql || dialect == db::Dialect::kPostgres;
  if (spoils_transaction && db::GetTransaction(ctx).first) {
    return UnderSavepoint(ctx, logger, entity_name, bearer, create);
  }
  if (spoils_transaction && !stay_in_caller_transaction) {
    return InOwnTransaction(ctx, logger, entity_name, bearer, create);
  }
  LogNotCreated(ctx, logger, entity_name, create(ctx));
  return Ok();
}

WriteOutcome ExecUpdate(const zv::Context& ctx, DatabaseBearer& bearer, const std::string& table,
                        const std::vector<std::shared_ptr<model::dbcommon::DbEntity>>& entities) {
  std::int64_t total = 0;
  for (const auto& e : entities) {
    auto st = BuildUpdateStatement(bearer, table, e->Identifier(),
                                   ToColumnMap(e->UpdateableColumnsToValues().value_or(model::dbcommon::ValueMap{})));
    if (!st) return {total > 0, Fail(st.error())};
    auto n = bearer.ExecuteStatement(ctx, st->text, st->args);
    if (!n) return {total > 0, Fail(n.error())};
    total += *n;
  }
  return {total > 0};
}

WriteOutcome Delete(const zv::Context& ctx, DatabaseBearer& bearer, const std::string& table,
                    const std::string& column, const std::vector<std::int64_t>& ids) {
  // The text follows from the table, the column and the number of ids.
  static ListLookupTexts texts;
  std::int64_t affected = 0;
  Status st = ForEachBatch<std::int64_t>(ids, [&](std::span<const std::int64_t> batch) -> Status {
    auto text = texts.Get(bearer.DbType(), table, column, batch.size(), [&] {
      return BuildDeleteStatement(bearer, table, column, {batch.begin(), batch.end()});
    });
    if (!text) {
      return Fail(text.error());
    }
    auto args = Int64ToInterfaces(batch);
    auto n = bearer.ExecuteStatement(ctx, **text, args);
    if (!n) return Fail(n.error());
    affected += *n;
    return Ok();
  });
  if (!st) return {false, st};
  return {affected >= static_cast<std::int64_t>(ids.size())};
}

Result<bool> Update(const zv::Context& ctx, Remover& remover, std::int64_t owner_id, bool skip,
                    const std::function<Result<bool>()>& create) {
  if (skip) return true;
  auto removed = remover.Delete(ctx, {owner_id});
  if (!removed.status) return Fail(removed.status.error());
  return create();
}

WriteOutcome UpdateIncremental(const zv::Context& ctx, Patcher& patcher, const ToFullDbEntityFunc& to_row,
                               const model::dbcommon::EntityListPatch& patch) {
  auto inserted = patcher.InsertAll(ctx, to_row, patch.ToInsert());
  if (!inserted.status) return inserted;
  auto updated = patcher.UpdateAll(ctx, patch.ToUpdate());
  if (!updated.status) return {inserted.flag || updated.flag, updated.status};
  auto deleted = patcher.DeleteAll(ctx, patch.ToDeleteIds());
  return {inserted.flag || updated.flag || deleted.flag, deleted.status};
}

std::vector<Value> Int64ToInterfaces(std::span<const std::int64_t> values) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (auto v : values) out.emplace_back(static_cast<long long>(v));
  return out;
}

std::vector<Value> StringToInterfaces(std::span<const std::string> values) {
  return std::vector<Value>(values.begin(), values.end());
}

void HandleCloseErrorIfExists(const zv::Context& ctx, commons::log::Logger& logger, const std::optional<Error>& err) {
  if (err) logger.Warningfc(ctx, "Could not close successfully %+v", *err);
}

std::string DemangledName(const std::type_info& type) {
  std::string out;
  zv::format::detail::AppendDemangled(out, type.name());
  return out;
}

Error ModelKindError(const model::dbcommon::EntityModel& model, std::string_view want) {
  return Error(fmt::format("failed to convert {} of type *{} to type *{}", static_cast<const void*>(&model),
                           DemangledName(typeid(model)), want));
}

Error RowKindError(const model::records::Table* row, std::string_view want) {
  if (row == nullptr) return Error(fmt::format("failed to convert <nil> to type *{}", want));
  return Error(fmt::format("failed to convert {} of type *{} to type *{}", static_cast<const void*>(row),
                           DemangledName(typeid(*row)), want));
}

}  // namespace zv::metadata::db::daos
