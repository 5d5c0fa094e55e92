// ServerStorageService: the node records of md_servers as service models.
// The server bearer writes its node's record at start-up and stamps its
// heartbeat while the node runs.
//
// Keeps no mutable state; safe to call from any number of tasks at once.
// Each statement runs in whatever transaction the context carries.
#pragma once

#include <memory>
#include <string>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/servers/servers_dao.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/server/server.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::storage::servers {

using ::zv::metadata::common::context::container::AppContainer;
using daos::WriteOutcome;
using model::server::Server;

class ServerStorageService {
 public:
  virtual ~ServerStorageService() = default;
  // Inserts the node's record; false with the database error when the node
  // has a row already or another row holds its node unique id.
  virtual WriteOutcome Create(const zv::Context& ctx, const Server& server) = 0;
  // "servers find by id failed, cannot find server with id (<id>)" when the
  // node has no row.
  virtual Result<Server> FindById(const zv::Context& ctx, const std::string& id) = 0;
  // Rewrites every column of the node's row but its creation time; false
  // without an error when the node has no row.
  virtual WriteOutcome Update(const zv::Context& ctx, const Server& server) = 0;
  // Sets the row's last heartbeat to now; false without an error when the
  // node has no row.
  virtual WriteOutcome UpdateHeartbeat(const zv::Context& ctx, const std::string& id) = 0;
};

std::shared_ptr<ServerStorageService> NewServerStorageService(const AppContainer& container,
                                                              std::shared_ptr<daos::servers::ServersDao> dao);

}  // namespace zv::metadata::db::storage::servers
