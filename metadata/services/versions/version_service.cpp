#include "metadata/services/versions/version_service.h"

#include <utility>

#include "commons/log/logger.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/model/package/package.h"
#include "metadata/model/semver/packages.h"
#include "metadata/services/packages/queryparser/query_parser.h"
#include "metadata/services/packages/rules.h"

namespace zv::metadata::services::versions {
namespace {

using metadata::common::queries::VersionComponent;
using metadata::common::queries::VersionQueryPart;
using PackageStorage = db::storage::packages::PackageStorageService;
using VersionStorage = db::storage::versions::VersionStorageService;
using packages::JoinedChecks;


// Every component of a version, for the finds by name and by pkgid and name.
const std::vector<VersionComponent>& FullProjection() {
  static const std::vector<VersionComponent> all = {
      VersionComponent::kQualifiers, VersionComponent::kUserProperties, VersionComponent::kTags,
      VersionComponent::kStats,      VersionComponent::kLicenses,       VersionComponent::kFiles,
      VersionComponent::kRepos,      VersionComponent::kVulnsSummary,   VersionComponent::kContributors};
  return all;
}

// The joined messages of the failed checks of a version's identity.
Status validateVersionFields(const VersionModel* model, const std::string& context) {
  std::vector<std::string> failed;
  if (model == nullptr) {
    failed.push_back("bad argument, version cannot be nil");
  } else {
    if (model->Name.empty()) failed.push_back("bad argument, version name cannot be empty");
    if (model->Pkgid.empty()) failed.push_back("bad argument, package id cannot be empty");
  }
  return JoinedChecks(failed, context);
}

class versionService final : public VersionService {
 public:
  versionService(const AppContainer& container, std::shared_ptr<VersionStorage> versions,
                 std::shared_ptr<PackageStorage> packages, std::shared_ptr<filters::PermissionsFilter> filter,
                 std::shared_ptr<priority::ServicesPriorityApplier> applier)
      : logger(container.Logger()->GetLogger("version_service")),
        config(container.Config()),
        versionStorageService(std::move(versions)),
        permFilter(std::move(filter)),
        packageStorageService(std::move(packages)),
        servicesPriorityApplier(std::move(applier)) {}

  Status Create(const zv::Context& ctx, const VersionPtr& model) override {
    if (auto st = validateVersionFields(model.get(), "create version failed"); !st) return st;
    const auto now = packages::NowUtc();
    model->Created = now;
    if (model->Modified.IsZero()) model->Modified = now;
    auto latest = lockAndReadLatest(ctx, model->Pkgid);
    if (!latest) return Fail(latest.error());
    // Asked under the package's lock, so no other writer adds it meanwhile.
    auto exists = versionStorageService->VersionExist(ctx, model->Pkgid, model->Name);
    if (!exists) return Fail(exists.error());
    if (*exists) {
      return Fail(Error("create version failed, version already exists (" + model->Pkgid + "@" + model->Name + ")",
                        ErrorKind::kAlreadyExists));
    }
    model->Stats = packages::calcVersionStats(*model);
    auto out = versionStorageService->Create(ctx, *model);
    if (!out.status) return out.status;
    if (!out.flag) return Fail(Error("failed to create version in database"));
    return updatePackageMainFields(ctx, model, *latest, "creating");
  }

  Result<bool> Delete(const zv::Context& ctx, const std::string& pkgid, const std::string& name) override {
    VersionModel identity;
    identity.Pkgid = pkgid;
    identity.Name = name;
    if (auto st = validateVersionFields(&identity, ""); !st) return Fail(st.error());
    if (auto st = packageStorageService->LockByPkgid(ctx, pkgid); !st) return Fail(st.error());
    auto out = versionStorageService->DeleteByName(ctx, pkgid, name);
    if (!out.status) return Fail(out.status.error());
    return out.flag;
  }

  Result<std::vector<VersionPtr>> FindByName(const zv::Context& ctx, const std::string& name, bool exact) override {
    if (name.empty()) return Fail(Error("bad argument, version name cannot be empty", ErrorKind::kInvalidArgument));
    auto found = versionStorageService->FindByName(ctx, name, FullProjection(), exact);
    if (!found) return Fail(found.error());
    auto kept = permFilter->Versions(ctx, *found);
    if (!kept) return Fail(kept.error());
    return std::move(kept->kept);
  }

  Result<VersionPtr> FindByPkgidAndName(const zv::Context& ctx, const std::string& pkgid,
                                        const std::string& name) override {
    VersionModel identity;
    identity.Pkgid = pkgid;
    identity.Name = name;
    if (auto st = validateVersionFields(&identity, "find by pkgid version failed"); !st) return Fail(st.error());
    VersionQuery query;
    VersionQueryPart part;
    part["$and"][VersionComponent::kPackage]["pkgid"] = Operand(pkgid);
    part["$and"][VersionComponent::kVersion]["name"] = Operand(name);
    query.Query = std::move(part);
    query.Projection = FullProjection();
    auto found = FindByQuery(ctx, query);
    if (!found) return Fail(found.error());
    if (found->entries.size() > 1) {
      return Fail(Error("data inconsistency, found more than one version with pkgid " + pkgid + " and name " + name));
    }
    return firstReadable(ctx, found->entries);
  }

  Result<filters::FoundWithAcl<VersionPtr>> FindByQuery(const zv::Context& ctx, const VersionQuery& query) override {
    std::function<Result<std::vector<VersionPtr>>(const zv::Context&, const VersionQuery&)> search =
        [this](const zv::Context& c, const VersionQuery& q) { return versionStorageService->FindByQuery(c, q); };
    filters::Filterer<VersionPtr> filter = [this](const zv::Context& c, const std::vector<VersionPtr>& page) {
      return permFilter->Versions(c, page);
    };
    return packages::FindWithAcl<VersionPtr, VersionQuery>(ctx, query, search, filter,
                                                           packages::MaxFetches(*config->Get()));
  }

  Result<VersionPtr> FindFilesForVersionName(const zv::Context& ctx, const std::string& name) override {
    if (name.empty()) return Fail(Error("find files under version failed", ErrorKind::kInvalidArgument));
    VersionQuery query;
    VersionQueryPart part;
    part["$and"][VersionComponent::kVersion]["name"] = Operand(name);
    query.Query = std::move(part);
    query.Projection = std::vector<VersionComponent>{VersionComponent::kFiles};
    auto found = FindByQuery(ctx, query);
    if (!found) return Fail(found.error());
    return firstReadable(ctx, found->entries);
  }

  Status LockPackage(const zv::Context& ctx, const std::string& pkgid) override {
    return packageStorageService->LockByPkgid(ctx, pkgid);
  }

  Result<bool> Patch(const zv::Context& ctx, const std::string& pkgid, const std::string& name,
                     const PatchReader& read_patch) override {
    if (auto st = LockPackage(ctx, pkgid); !st) return Fail(st.error());
    auto stored = FindByPkgidAndName(ctx, pkgid, name);
    if (!stored) return Fail(stored.error());
    if (*stored == nullptr) return false;
    auto patch = read_patch();
    if (!patch) return Fail(patch.error());
    auto merged = (*stored)->MergePatch(*patch->model, patch->members);
    merged = servicesPriorityApplier->Version(ctx, patch->writeLevel, **stored, merged);
    merged->Pkgid = pkgid;
    merged->Name = name;
    if (auto st = Update(ctx, merged); !st) return Fail(st.error());
    return true;
  }

  Status QueryParser(const std::string& op, const std::string& key, const Operand& value,
                     VersionQuery& query) override {
    return packages::queryparser::ParseVersionCriterion(op, key, value, query);
  }

  Status Update(const zv::Context& ctx, const VersionPtr& model) override {
    if (auto st = validateVersionFields(model.get(), "update version failed"); !st) return st;
    auto latest = lockAndReadLatest(ctx, model->Pkgid);
    if (!latest) return Fail(latest.error());
    auto out = versionStorageService->Update(ctx, *model);
    if (!out.status) return out.status;
    if (!out.flag) {
      return Fail(Error("failed to update version [" + model->Pkgid + " @ " + model->Name + "] in database"));
    }
    return updatePackageMainFields(ctx, model, *latest, "updating");
  }

 private:
  // The package's row lock, held to the commit so that writers of one
  // package's versions take turns, then its latest version name and flag.
  Result<db::storage::packages::LatestVersion> lockAndReadLatest(const zv::Context& ctx, const std::string& pkgid) {
    if (auto st = packageStorageService->LockByPkgid(ctx, pkgid); !st) return Fail(st.error());
    return packageStorageService->LatestVersionNameByPkgid(ctx, pkgid);
  }

  // Recomputes the package's main fields with `version` beside the stored
  // latest version, and writes them when the latest version name changed.
  Status updatePackageMainFields(const zv::Context& ctx, const VersionPtr& version,
                                 const db::storage::packages::LatestVersion& stored, const char* doing) {
    model::package::Model package;
    package.Pkgid = version->Pkgid;
    package.RespectsSemver = stored.RespectsSemver;
    package.LatestVersionName = stored.Name;
    package.Versions = std::vector<VersionPtr>{version};
    const model::package::Model empty;
    if (auto st = model::semver::PopulateUnchangedFieldsFromLatestVersionIfNeeded(package, empty); !st) return st;
    auto find = [&]() { return versionStorageService->FindMaxModifiedMainFieldsByPkgId(ctx, version->Pkgid); };
    if (auto st = packages::populateFieldsConsideringDbVersionsIfNeeded(
            package, empty, stored.RespectsSemver, find,
            "Failed to create version for package '" + version->Pkgid + "', could not fetch max modified version data");
        !st) {
      return st;
    }
    if (package.LatestVersionName == stored.Name) return Ok();
    auto out = packageStorageService->UpdateMainFields(ctx, package, stored.Name);
    if (!out.status) return out.status;
    if (!out.flag) {
      logger->Debugfc(ctx,
                      "Nothing to update in package '%s' main fields when %s version '%s' except latest version name",
                      package.Name, doing, version->Name);
    }
    return Ok();
  }

  Result<VersionPtr> firstReadable(const zv::Context& ctx, const std::vector<VersionPtr>& found) {
    auto kept = permFilter->Versions(ctx, found);
    if (!kept) return Fail(kept.error());
    return kept->kept.empty() ? VersionPtr() : kept->kept.front();
  }


  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<base::ConfigBearer> config;
  std::shared_ptr<VersionStorage> versionStorageService;
  std::shared_ptr<filters::PermissionsFilter> permFilter;
  std::shared_ptr<PackageStorage> packageStorageService;
  std::shared_ptr<priority::ServicesPriorityApplier> servicesPriorityApplier;
};

}  // namespace

std::shared_ptr<VersionService> NewVersionService(
    const AppContainer& container, std::shared_ptr<db::storage::versions::VersionStorageService> versions,
    std::shared_ptr<db::storage::packages::PackageStorageService> packages,
    std::shared_ptr<filters::PermissionsFilter> filter, std::shared_ptr<priority::ServicesPriorityApplier> applier) {
  return std::make_shared<versionService>(container, std::move(versions), std::move(packages), std::move(filter),
                                          std::move(applier));
}

}  // namespace zv::metadata::services::versions
