#include "metadata/db/daos/servers/servers_dao.h"

#include <array>
#include <chrono>

#include "metadata/base/logger_bearer.h"
#include "metadata/db/daos/statements.h"

namespace zv::metadata::db::daos::servers {
namespace {

namespace b = platform::sql::builder;
using base::db::DatabaseBearer;

const std::string kTable = "md_servers";

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ServersDaoImpl final : public ServersDao {
 public:
  explicit ServersDaoImpl(const AppContainer& container)
      : database_(container.Database()), log_(container.Logger()->GetLogger(kTable)) {
    const auto& ctx = container.Ctx();
    insert_ = BuildInsertStatement(ctx, *database_, *log_, kTable, MetadataServer::ColumnList());
    delete_ = Must(ctx, BuildDeleteStatement(*database_, kTable, "id", {0}),
                   "Could not initialize delete query for servers table %+v");
    find_ = Must(ctx, BuildFindByColumn(*database_, kTable, "id", MetadataServer::ColumnList(), {}),
                 "Could not initialize find by id query for servers table %+v");
  }

  WriteOutcome Create(const zv::Context& ctx, const MetadataServer& row) override {
    return daos::Create(ctx, *database_, insert_, std::vector<MetadataServer>{row});
  }

  WriteOutcome Delete(const zv::Context& ctx, const std::string& id) override {
    std::array<Value, 1> args = {Value(id)};
    auto n = database_->ExecuteStatement(ctx, delete_, args);
    if (!n) return {false, Fail(n.error())};
    return {*n > 0, Ok()};
  }

  Result<MetadataServer> FindById(const zv::Context& ctx, const std::string& id) override {
    std::array<Value, 1> args = {Value(id)};
    auto rows = database_->ExecuteQuery(ctx, find_, args);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error("servers find by id failed, cannot find server with id (" + id + ")"));
    MetadataServer row;
    auto targets = row.Fields();
    if (auto st = model::records::ScanRow((*rows)[0], targets); !st) return Fail(st.error());
    row.PostScan();
    return row;
  }

  WriteOutcome Update(const zv::Context& ctx, const MetadataServer& row) override {
    ColumnMap set;
    set.emplace(MetadataServer::LastHeartbeatColumnName(), b::Arg(Value(row.LastHeartbeat)));
    set.emplace(MetadataServer::BaseUrlColumnName(), b::Arg(Value(row.BaseUrl)));
    set.emplace(MetadataServer::VersionColumnName(), b::Arg(Value(row.Version)));
    set.emplace(MetadataServer::ModifiedColumnName(), b::Arg(Value(row.Modified)));
    set.emplace(MetadataServer::NodeUniqueIdColumnName(), b::Arg(Value(row.NodeUniqueId)));
    return Run(ctx, row.Id, set);
  }

  WriteOutcome UpdateHeartbeat(const zv::Context& ctx, const std::string& id) override {
    ColumnMap set;
    set.emplace(MetadataServer::LastHeartbeatColumnName(), b::Arg(Value(NowMillis())));
    return Run(ctx, id, set);
  }

 private:
  std::string Must(const zv::Context& ctx, Result<std::string> text, const char* failure) {
    if (!text) {
      log_->Panicfc(ctx, failure, text.error());
      throw commons::log::Panic(failure);
    }
    return *text;
  }

  WriteOutcome Run(const zv::Context& ctx, const std::string& id, const ColumnMap& set) {
    auto stmt = BuildUpdateStatementWithStringId(*database_, kTable, id, set);
    if (!stmt) return {false, Fail(stmt.error())};
    auto n = database_->ExecuteStatement(ctx, stmt->text, stmt->args);
    if (!n) return {false, Fail(n.error())};
    return {*n > 0, Ok()};
  }

  std::shared_ptr<DatabaseBearer> database_;
  std::shared_ptr<commons::log::Logger> log_;
  std::string insert_;
  std::string delete_;
  std::string find_;
};

}  // namespace

std::unique_ptr<ServersDao> NewServerDao(const AppContainer& container) {
  return std::make_unique<ServersDaoImpl>(container);
}

}  // namespace zv::metadata::db::daos::servers
