// Write priority between the services that write packages and versions: a
// writer weaker than the stored entity's write level keeps the configured
// guarded fields at their stored values and the stored level.
//
// The applier keeps no state between calls (it reads the guarded field
// names from the configuration at every call) and is safe to share between
// threads; the models it changes belong to the calling request.
#pragma once

#include <cstdint>
#include <memory>

#include "commons/log/logger.h"
#include "metadata/base/config_bearer.h"
#include "metadata/common/context/container/container.h"
#include "metadata/model/package/package.h"

namespace zv::metadata::services::priority {

namespace models = model;

class ServicesPriorityApplier {
 public:
  virtual ~ServicesPriorityApplier() = default;
  // Returns `incoming` (the merged package), changed in place: when
  // `write_level` is below the stored level, the stored level and the guarded
  // package fields come back, and each incoming version that is stored goes
  // through Version.
  virtual std::shared_ptr<models::package::Model> Package(const zv::Context& ctx, std::int64_t write_level,
                                                          const models::package::Model& stored,
                                                          std::shared_ptr<models::package::Model> incoming) = 0;
  // The same for a version and the guarded version fields.
  virtual std::shared_ptr<models::version::Model> Version(const zv::Context& ctx, std::int64_t write_level,
                                                          const models::version::Model& stored,
                                                          std::shared_ptr<models::version::Model> incoming) = 0;
};

// An applier over the container's configuration bearer, logging skipped
// guarded names at error level through the logger "ServicesPriorityApplier".
std::shared_ptr<ServicesPriorityApplier> NewServicesPriorityApplier(
    const metadata::common::context::container::AppContainer& container);

// The same over a configuration bearer and a logger of the caller's.
std::shared_ptr<ServicesPriorityApplier> NewServicesPriorityApplier(
    std::shared_ptr<base::ConfigBearer> config, std::shared_ptr<commons::log::Logger> logger);

}  // namespace zv::metadata::services::priority
