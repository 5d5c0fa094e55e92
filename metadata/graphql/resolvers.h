// The resolvers of the GraphQL API: the package, version and file nodes
// (scalar parts from their rows, every nested list or record through the
// request's loaders), the root queries with relay pagination, and the schema
// built once over them.
//
// Nodes are made per request and only read after they are made (a version's
// package is the one member set later, under a lock). The root resolver is
// built once and safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "commons/log/logger.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/files/files_dao.h"
#include "metadata/db/daos/packages/packages_dao.h"
#include "metadata/db/daos/versions/versions_dao.h"
#include "metadata/graphql/relay.h"
#include "metadata/services/filters/permissions_filter.h"
#include "platform/graphql/schema.h"
#include "platform/graphql/task_pool.h"

namespace zv::metadata::graphql {

using common::context::container::AppContainer;

// A time of the store (epoch milliseconds) as the schema's Time text.
std::string TimeText(std::int64_t unix_millis);
// Narrowed to 32 bits by saturation.
std::int32_t SaturateInt32(std::int64_t n);

struct packageBase {
  std::string Name, PackageType;
  std::int64_t Created = 0, Modified = 0;
  std::optional<std::string> VcsUrl, IssuesUrl, Description, LatestVersion;
};
packageBase newPackageBase(const model::records::MetadataPackage& row);

struct versionBase {
  std::string Name;
  std::int64_t Modified = 0, Created = 0;
  std::string Size;  // empty without a stored size
};
versionBase newVersionBase(const model::records::MetadataVersion& row);

struct fileBase {
  std::string Name, Md5, Sha1, Sha256;
  bool Lead = false;
  std::string Size;
  std::optional<std::string> MimeType, TargetArch, TargetDist, TargetCompiler, TargetCompilerVersion;
};
fileBase newFileBase(const model::records::CompoundFileTarget& row);

class PackageNode final : public platform::graphql::Object {
 public:
  PackageNode(packageBase base, std::int64_t db_id, std::int64_t max_page_size)
      : base(std::move(base)), dbId(db_id), maxPageSize(max_page_size) {}
  std::optional<platform::graphql::Value> Member(std::string_view name) const override;

  const packageBase base;
  const std::int64_t dbId;
  const std::int64_t maxPageSize;
};

class VersionNode final : public platform::graphql::Object {
 public:
  VersionNode(versionBase base, std::int64_t db_id, std::int64_t pkg_id, std::int64_t max_page_size,
              std::shared_ptr<const PackageNode> package = nullptr)
      : base(std::move(base)), dbId(db_id), pkgId(pkg_id), maxPageSize(max_page_size), package_(std::move(package)) {}
  std::optional<platform::graphql::Value> Member(std::string_view name) const override;

  // The package node once known; the first one stored is kept.
  std::shared_ptr<const PackageNode> Package() const;
  std::shared_ptr<const PackageNode> KeepPackage(std::shared_ptr<const PackageNode> package) const;

  const versionBase base;
  const std::int64_t dbId;
  const std::int64_t pkgId;
  const std::int64_t maxPageSize;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const PackageNode> package_;  // guarded by mu_
};

class FileNode final : public platform::graphql::Object {
 public:
  FileNode(std::int64_t db_id, fileBase base, std::int64_t max_page_size)
      : dbId(db_id), base(std::move(base)), maxPageSize(max_page_size) {}
  std::optional<platform::graphql::Value> Member(std::string_view name) const override;

  const std::int64_t dbId;
  const fileBase base;
  const std::int64_t maxPageSize;
};

// The three root queries.
class Resolver {
 public:
  Resolver(const AppContainer& container, std::shared_ptr<db::daos::packages::PackagesDao> packages,
           std::shared_ptr<db::daos::versions::VersionsDao> versions, std::shared_ptr<db::daos::files::FilesDao> files,
           std::shared_ptr<services::filters::PermissionsFilter> permissions);

  // Each takes the coerced arguments (filter, first, after, orderBy) and
  // answers the connection record.
  Result<platform::graphql::Value> Packages(const zv::Context& ctx, const platform::graphql::Record& args) const;
  Result<platform::graphql::Value> Versions(const zv::Context& ctx, const platform::graphql::Record& args) const;
  Result<platform::graphql::Value> Files(const zv::Context& ctx, const platform::graphql::Record& args) const;

  std::int64_t maxPageSize() const { return maxPageSize_; }

 private:
  // One page of a root query through the permission filter, as a connection.
  template <class Row>
  Result<platform::graphql::Value> Page(const zv::Context& ctx, const platform::graphql::Record& args,
                                        const services::filters::PageFinder<Row>& fetch,
                                        const services::filters::Filterer<Row>& filterer,
                                        const std::function<platform::graphql::Value(const Row&)>& node,
                                        std::string_view kind) const;

  std::shared_ptr<commons::log::Logger> logger_;
  std::int64_t maxPageSize_ = 200;
  std::int64_t maxPaginationFetchCount_ = 20;
  std::shared_ptr<db::daos::packages::PackagesDao> packagesDao_;
  std::shared_ptr<db::daos::versions::VersionsDao> versionsDao_;
  std::shared_ptr<db::daos::files::FilesDao> filesDao_;
  services::filters::Filterer<std::shared_ptr<model::records::MetadataPackage>> packageFilterer_;
  services::filters::Filterer<std::shared_ptr<model::records::MetadataVersion>> versionFilterer_;
  services::filters::Filterer<std::shared_ptr<model::records::CompoundFileTarget>> fileFilterer_;
};

// The schema of `sdl` with the root queries of `root` and the node fields
// bound. Fields that filter by permission finish on `pool`, off the
// loaders' threads. The error of a schema that does not parse or fit.
Result<std::shared_ptr<const platform::graphql::Schema>> BuildSchema(std::string sdl, std::shared_ptr<const Resolver> root,
                                                                     std::shared_ptr<platform::graphql::TaskPool> pool);

}  // namespace zv::metadata::graphql
