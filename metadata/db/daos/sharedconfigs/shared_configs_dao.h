// SharedConfigsDao: the named entries of md_configs that every node of the
// metadata service shares (the service id among them).
//
// Built once from the application container; read-only afterwards and safe
// to call from any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/writes.h"
#include "metadata/model/records/records.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::db::daos::sharedconfigs {

using common::context::container::AppContainer;
using model::records::MetadataSharedConfig;

class SharedConfigsDao : public Remover {
 public:
  // Fails when the name is stored.
  virtual WriteOutcome Create(const zv::Context& ctx, const MetadataSharedConfig& row) = 0;
  // Delete (from Remover): true when at least as many rows went as ids were given.
  // "failed to find sharedConfig with config_name (<name>)" when none.
  virtual Result<MetadataSharedConfig> FindByConfigName(const zv::Context& ctx, const std::string& name) = 0;
  // Replaces the entry of `id` by `row`: a delete and an insert, in the
  // context's transaction or, without one, in a transaction of their own.
  virtual WriteOutcome Update(const zv::Context& ctx, std::int64_t id, const MetadataSharedConfig& row) = 0;
};

std::unique_ptr<SharedConfigsDao> NewSharedConfigDao(const AppContainer& container);

}  // namespace zv::metadata::db::daos::sharedconfigs
