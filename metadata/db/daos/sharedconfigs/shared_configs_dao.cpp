#include "metadata/db/daos/sharedconfigs/shared_configs_dao.h"

#include <array>

#include "metadata/base/db/tx.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/statements.h"

namespace zv::metadata::db::daos::sharedconfigs {
namespace {

using base::db::DatabaseBearer;

const std::string kTable = "md_configs";

class SharedConfigsDaoImpl final : public SharedConfigsDao {
 public:
  explicit SharedConfigsDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kTable)) {
    const auto& ctx = container.Ctx();
    insert_ = BuildInsertStatement(ctx, *database_, *log_, kTable, MetadataSharedConfig::ColumnList());
    auto find = BuildFindByColumn(*database_, kTable, "config_name", MetadataSharedConfig::ColumnList(), {});
    if (!find) {
      log_->Panicfc(ctx, "Could not initialize find by configName query for sharedConfig table %+v", find.error());
      throw commons::log::Panic("Could not initialize find by configName query for sharedConfig table");
    }
    find_ = *find;
  }

  WriteOutcome Create(const zv::Context& ctx, const MetadataSharedConfig& row) override {
    return daos::Create(ctx, *database_, insert_, std::vector<MetadataSharedConfig>{row});
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::vector<std::int64_t>& ids) override {
    return daos::Delete(ctx, *database_, kTable, "id", ids);
  }

  Result<MetadataSharedConfig> FindByConfigName(const zv::Context& ctx, const std::string& name) override {
    std::array<Value, 1> args = {Value(name)};
    auto rows = database_->ExecuteQuery(ctx, find_, args);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error("failed to find sharedConfig with config_name (" + name + ")"));
    MetadataSharedConfig row;
    auto targets = row.Fields();
    if (auto st = model::records::ScanRow((*rows)[0], targets); !st) return Fail(st.error());
    row.PostScan();
    return row;
  }

  WriteOutcome Update(const zv::Context& ctx, std::int64_t id, const MetadataSharedConfig& row) override {
    auto replace = [&](const zv::Context& c) -> WriteOutcome {
      auto replaced = daos::Update(c, *this, id, false, [&]() -> Result<bool> {
        auto created = Create(c, row);
        if (!created.status) return Fail(created.status.error());
        return created.flag;
      });
      if (!replaced) return {false, Fail(replaced.error())};
      return {*replaced, Ok()};
    };
    if (base::db::GetTransaction(ctx).first != nullptr) return replace(ctx);
    // Without the caller's transaction a failing insert would lose the entry.
    auto tctx = base::db::WithTransaction(ctx, *log_, *database_);
    if (!tctx) return {false, Fail(tctx.error())};
    WriteOutcome out{false, Ok()};
    auto st = base::db::RunInTransaction(*tctx, *database_, *log_, [&]() -> Status {
      out = replace(*tctx);
      return out.status;
    });
    if (!st) return {false, st};
    return out;
  }

 private:
  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
  std::string find_;
};

}  // namespace

std::unique_ptr<SharedConfigsDao> NewSharedConfigDao(const AppContainer& container) {
  return std::make_unique<SharedConfigsDaoImpl>(container);
}

}  // namespace zv::metadata::db::daos::sharedconfigs
