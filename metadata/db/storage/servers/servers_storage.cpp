#include "metadata/db/storage/servers/servers_storage.h"

#include <utility>

namespace zv::metadata::db::storage::servers {
namespace {

class serverStorageService final : public ServerStorageService {
 public:
  explicit serverStorageService(std::shared_ptr<daos::servers::ServersDao> dao) : serversDao(std::move(dao)) {}

  WriteOutcome Create(const zv::Context& ctx, const Server& server) override {
    return serversDao->Create(ctx, server.ToDaoModel());
  }

  Result<Server> FindById(const zv::Context& ctx, const std::string& id) override {
    auto row = serversDao->FindById(ctx, id);
    if (!row) return Fail(row.error());
    return model::server::FromServerDaoModel(*row);
  }

  WriteOutcome Update(const zv::Context& ctx, const Server& server) override {
    return serversDao->Update(ctx, server.ToDaoModel());
  }

  WriteOutcome UpdateHeartbeat(const zv::Context& ctx, const std::string& id) override {
    auto out = serversDao->UpdateHeartbeat(ctx, id);
    if (!out.status) out.flag = false;
    return out;
  }

 private:
  std::shared_ptr<daos::servers::ServersDao> serversDao;
};

}  // namespace

std::shared_ptr<ServerStorageService> NewServerStorageService(const AppContainer& /*container*/,
                                                              std::shared_ptr<daos::servers::ServersDao> dao) {
  return std::make_shared<serverStorageService>(std::move(dao));
}

}  // namespace zv::metadata::db::storage::servers
