// The sub-table data access objects the storage services read by owner
// ids, each on a task of its own: the DAO reads the rows of the given
// owners and sends exactly one result R (its own record of rows by owner id
// and an error) on the one-slot queue of R, which the service takes.
//
// Each interface is typed by the record its reads send, so a storage that
// takes a component's record as the wrong type does not compile.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "metadata/util/tasks/channel.h"
#include "platform/context/context.h"

namespace zv::metadata::db::daos {

// The queue of one asynchronous read's result.
template <class R>
using ResultChannel = util::tasks::Channel<R>;

template <class R>
class PackageSub {
 public:
  using Record = R;
  virtual ~PackageSub() = default;
  virtual void FindByPackageIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                                     std::shared_ptr<ResultChannel<R>> results) = 0;
};

template <class R>
class VersionSub {
 public:
  using Record = R;
  virtual ~VersionSub() = default;
  virtual void FindByVersionIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                                     std::shared_ptr<ResultChannel<R>> results) = 0;
};

template <class R>
class FileSub {
 public:
  using Record = R;
  virtual ~FileSub() = default;
  virtual void FindByFileIdsAsync(const zv::Context& ctx, std::vector<std::int64_t> ids,
                                  std::shared_ptr<ResultChannel<R>> results) = 0;
};

// The read of any of them by its owners' ids, for the code that fans out
// over the components of every owner kind alike.
template <class R>
void FindByOwnerIdsAsync(PackageSub<R>& sub, const zv::Context& ctx, std::vector<std::int64_t> ids,
                         std::shared_ptr<ResultChannel<R>> results) {
  sub.FindByPackageIdsAsync(ctx, std::move(ids), std::move(results));
}
template <class R>
void FindByOwnerIdsAsync(VersionSub<R>& sub, const zv::Context& ctx, std::vector<std::int64_t> ids,
                         std::shared_ptr<ResultChannel<R>> results) {
  sub.FindByVersionIdsAsync(ctx, std::move(ids), std::move(results));
}
template <class R>
void FindByOwnerIdsAsync(FileSub<R>& sub, const zv::Context& ctx, std::vector<std::int64_t> ids,
                         std::shared_ptr<ResultChannel<R>> results) {
  sub.FindByFileIdsAsync(ctx, std::move(ids), std::move(results));
}

}  // namespace zv::metadata::db::daos
