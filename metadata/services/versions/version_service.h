// VersionService: the business entry point for single versions. It creates
// versions (times and download statistics set), merges a PATCH into the
// stored version with the writers' priorities weighed, and after either write brings
// the package's main fields (latest version name, respects-semver flag, the
// fields taken over from the latest version) in line, writing them only when
// the latest version name changed. Reads go through the permission filter.
//
// The service opens no transaction: writes run in the one the context
// carries; an error ending in "retry expected" is a lost race on the
// package's latest version name that the caller resolves by repeating its
// whole work. Every write first takes the package's row lock.
//
// Built once by the program's wiring; keeps no state, so any number of tasks
// may call it at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metadata/common/context/container/container.h"
#include "metadata/common/queries/operand.h"
#include "metadata/common/queries/queries.h"
#include "metadata/db/storage/packages/package_storage.h"
#include "metadata/db/storage/versions/version_storage.h"
#include "metadata/model/version/version.h"
#include "metadata/services/filters/permissions_filter.h"
#include "metadata/services/priority/priority_applier.h"
#include "platform/context/context.h"
#include "platform/core/result.h"

namespace zv::metadata::services::versions {

using ::zv::metadata::common::context::container::AppContainer;
using metadata::common::queries::Operand;
using metadata::common::queries::VersionQuery;
using VersionModel = model::version::Model;
using VersionPtr = std::shared_ptr<VersionModel>;

class VersionService {
 public:
  virtual ~VersionService() = default;

  // Stores a new version and then the package's main fields. A null model
  // or one without name or pkgid fails with "create version failed"
  // wrapping the joined messages (kInvalidArgument); a version already
  // stored under that name, with kAlreadyExists.
  virtual Status Create(const zv::Context& ctx, const VersionPtr& model) = 0;
  // Whether the version was deleted; the joined validation messages
  // (kInvalidArgument) for an empty pkgid or name.
  virtual Result<bool> Delete(const zv::Context& ctx, const std::string& pkgid, const std::string& name) = 0;
  // Exact: that name; otherwise names containing it, case-insensitively.
  // Only what the caller may read.
  virtual Result<std::vector<VersionPtr>> FindByName(const zv::Context& ctx, const std::string& name,
                                                     bool exact) = 0;
  // Null when there is none or the caller may not read it.
  virtual Result<VersionPtr> FindByPkgidAndName(const zv::Context& ctx, const std::string& pkgid,
                                                const std::string& name) = 0;
  // A page of the versions the caller may read, as the package search
  // pages (PackageService::FindByQueryWithVersionsCount).
  virtual Result<filters::FoundWithAcl<VersionPtr>> FindByQuery(const zv::Context& ctx,
                                                                const VersionQuery& query) = 0;
  // The first readable version of that name with only its files; null when
  // there is none.
  virtual Result<VersionPtr> FindFilesForVersionName(const zv::Context& ctx, const std::string& name) = 0;
  // Takes the row lock of the version's package until the context's
  // transaction ends. Nothing for an unknown pkgid.
  virtual Status LockPackage(const zv::Context& ctx, const std::string& pkgid) = 0;
  // A PATCH as its caller read it: the body's model, the body itself (the
  // members it names are the fields it changes) and the writer's level.
  struct VersionPatch {
    VersionPtr model;
    model::common::Json members;
    std::int64_t writeLevel = 0;
  };
  // Reads the patch; called only once the stored version is found.
  using PatchReader = std::function<Result<VersionPatch>()>;
  // A PATCH of a stored version, as one operation in the context's
  // transaction: the package locked (LockPackage), the version read (what
  // the caller may read), the patch read and merged into it (MergePatch),
  // the writers' priorities weighed (a weaker writer keeps the guarded
  // fields), and the result written under the path's pkgid and name
  // (Update). No other writer of the package comes between the read and the
  // write, so concurrent patches of different fields all stay. False, and
  // nothing read or written, when there is no such version; the reader's
  // error unchanged.
  virtual Result<bool> Patch(const zv::Context& ctx, const std::string& pkgid, const std::string& name,
                             const PatchReader& read_patch) = 0;
  // queryparser::ParseVersionCriterion (packages/queryparser/query_parser.h).
  virtual Status QueryParser(const std::string& op, const std::string& key, const Operand& value,
                             VersionQuery& query) = 0;
  // Writes a complete (already merged) version and then the package's main
  // fields; "update version failed" wrapping the joined messages for a bad
  // model.
  virtual Status Update(const zv::Context& ctx, const VersionPtr& model) = 0;
};

// Logs as "version_service"; reads the fetch budget from the container's
// configuration.
std::shared_ptr<VersionService> NewVersionService(
    const AppContainer& container, std::shared_ptr<db::storage::versions::VersionStorageService> versions,
    std::shared_ptr<db::storage::packages::PackageStorageService> packages,
    std::shared_ptr<filters::PermissionsFilter> filter, std::shared_ptr<priority::ServicesPriorityApplier> applier);

}  // namespace zv::metadata::services::versions
