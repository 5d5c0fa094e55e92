// ServersDao: the rows of md_servers, one per node of the metadata service.
// A node creates its row at its first start, updates it at later starts and
// stamps its heartbeat while it runs.
//
// Built once from the application container; read-only afterwards and safe
// to call from any number of tasks at once.
#pragma once

#include <memory>
#include <string>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/records/records.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos::servers {

using common::context::container::AppContainer;
using model::records::MetadataServer;

class ServersDao {
 public:
  virtual ~ServersDao() = default;
  // Fails on a stored id or a node_unique_id another row holds.
  virtual WriteOutcome Create(const zv::Context& ctx, const MetadataServer& row) = 0;
  // False with no error when no row has the id.
  virtual WriteOutcome Delete(const zv::Context& ctx, const std::string& id) = 0;
  // "servers find by id failed, cannot find server with id (<id>)" when none.
  virtual Result<MetadataServer> FindById(const zv::Context& ctx, const std::string& id) = 0;
  // Rewrites base_url, last_heartbeat, modified, node_unique_id and version;
  // id and created stay. False with no error when no row has the id.
  virtual WriteOutcome Update(const zv::Context& ctx, const MetadataServer& row) = 0;
  // Sets last_heartbeat to now; false with no error when no row has the id.
  virtual WriteOutcome UpdateHeartbeat(const zv::Context& ctx, const std::string& id) = 0;
};

std::unique_ptr<ServersDao> NewServerDao(const AppContainer& container);

}  // namespace zv::metadata::db::daos::servers
