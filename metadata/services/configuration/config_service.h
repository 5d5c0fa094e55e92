// ConfigService: small named text values in md_configs, shared by every
// node of the metadata service on one database (the service id among them).
//
// Keeps no mutable state; safe to call from any number of tasks at once.
#pragma once

#include <memory>
#include <string>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/writes.h"
#include "metadata/db/storage/sharedconfigs/shared_config_storage.h"
#include "metadata/model/server/server.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::services::configuration {

using ::zv::metadata::common::context::container::AppContainer;
using db::daos::WriteOutcome;
using model::server::SharedConfig;

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  // Stores `text` under a new name; fails with the database error when the
  // name is stored, and with "error saving startup info, cannot save config
  // with an empty key" for an empty name.
  virtual WriteOutcome Create(const zv::Context& ctx, const std::string& name, const std::string& text) = 0;
  // Stores `text` under `name`, keeping the identifier of a stored entry.
  virtual WriteOutcome CreateOrUpdate(const zv::Context& ctx, const std::string& name, const std::string& text) = 0;
  // The stored entry; "cannot get config with an empty key" for an empty
  // name, the storage's error when nothing is stored.
  virtual Result<SharedConfig> Get(const zv::Context& ctx, const std::string& name) = 0;
};

// Builds its own shared-configuration DAO and storage over the container.
std::shared_ptr<ConfigService> NewConfigService(const AppContainer& container);
// Over a given storage (tests, or a wiring that shares one).
std::shared_ptr<ConfigService> NewConfigServiceWithStorage(
    std::shared_ptr<db::storage::sharedconfigs::SharedConfigStorageService> storage);

}  // namespace zv::metadata::services::configuration
