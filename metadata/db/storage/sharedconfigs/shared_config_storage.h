// SharedConfigStorageService: the named entries of md_configs, shared by
// every node on one database, as service models. Identifiers come from the
// service's own generator; the unique name decides between nodes that
// create one name at the same time.
//
// Safe to call from any number of tasks at once. Each statement runs in
// whatever transaction the context carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/sharedconfigs/shared_configs_dao.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/server/server.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::storage::sharedconfigs {

using ::zv::metadata::common::context::container::AppContainer;
using daos::WriteOutcome;
using model::server::SharedConfig;

class SharedConfigStorageService {
 public:
  virtual ~SharedConfigStorageService() = default;
  // Inserts the entry; an `Id` of 0 is replaced by a new identifier, which
  // the caller's model then shows. Fails with the database error when the
  // name is stored.
  virtual WriteOutcome Create(const zv::Context& ctx, SharedConfig& config) = 0;
  // Replaces the entry stored under the model's name, keeping its
  // identifier (the model takes it over), or inserts a new one.
  virtual WriteOutcome CreateOrUpdate(const zv::Context& ctx, SharedConfig& config) = 0;
  // "failed to find sharedConfig with config_name (<name>)" when none.
  virtual Result<SharedConfig> FindByConfigName(const zv::Context& ctx, const std::string& name) = 0;
  // Replaces the entry `id` by the model as it stands (its own `Id`).
  virtual WriteOutcome Update(const zv::Context& ctx, std::int64_t id, const SharedConfig& config) = 0;
};

// Builds the service with an identifier generator of its own (node 111,
// 10 node bits) and the logger "shared_config_storage".
std::shared_ptr<SharedConfigStorageService> NewSharedConfigStorageService(
    const AppContainer& container, std::shared_ptr<daos::sharedconfigs::SharedConfigsDao> dao);

}  // namespace zv::metadata::db::storage::sharedconfigs
