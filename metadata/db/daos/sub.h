// The sub-table data access objects the storage services read by owner
// ids, each on a task of its own: the DAO reads the rows of the given
// owners and sends exactly one result (its own record of rows by owner id
// and an error) on the one-slot queue, which the service takes and checks
// with ValidateChanResult.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <vector>

#include "metadata/util/tasks/channel.h"
#include "platform/context/context.h"

namespace zv::metadata::db::daos {

// The queue of one asynchronous read's result.
using ResultChannel = util::tasks::Channel<std::any>;

class PackageSub {
 public:
  virtual ~PackageSub() = default;
  virtual void FindByPackageIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                                     std::shared_ptr<ResultChannel> results) = 0;
};

class VersionSub {
 public:
  virtual ~VersionSub() = default;
  virtual void FindByVersionIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                                     std::shared_ptr<ResultChannel> results) = 0;
};

class FileSub {
 public:
  virtual ~FileSub() = default;
  virtual void FindByFileIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                                  std::shared_ptr<ResultChannel> results) = 0;
};

}  // namespace zv::metadata::db::daos
