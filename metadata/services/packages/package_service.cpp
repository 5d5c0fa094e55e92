#include "metadata/services/packages/package_service.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "commons/log/logger.h"
#include "metadata/base/config_bearer.h"
#include "metadata/base/logger_bearer.h"
#include "metadata/model/semver/packages.h"
#include "metadata/services/packages/queryparser/query_parser.h"
#include "metadata/services/packages/rules.h"
#include "platform/cache/cache.h"
#include "platform/format/format.h"

namespace zv::metadata::services::packages {
namespace {

using metadata::common::queries::PackageComponent;
using PackageStorage = db::storage::packages::PackageStorageService;
using VersionStorage = db::storage::versions::VersionStorageService;

constexpr const char* kCountKey = "count";

Error BadArgument(std::string text) { return Error(std::move(text), ErrorKind::kInvalidArgument); }

// Every component of a package, for the finds by name and pkgid.
const std::vector<PackageComponent>& FullProjection() {
  static const std::vector<PackageComponent> all = {
      PackageComponent::kQualifiers, PackageComponent::kUserProperties, PackageComponent::kTags,
      PackageComponent::kStats,      PackageComponent::kDescription,    PackageComponent::kSources,
      PackageComponent::kLicenses,   PackageComponent::kVersions,       PackageComponent::kVulnsSummary};
  return all;
}

platform::cache::Options CountCacheOptions(std::chrono::nanoseconds timeout) {
  platform::cache::Options o;
  o.max_entries = 1;
  if (timeout > std::chrono::nanoseconds::zero()) {
    o.default_lifetime = timeout;
    o.sweep_interval = timeout;
  } else {
    // The first count is kept for good (SetWithoutExpiry): nothing to sweep.
    o.sweep_interval = std::chrono::nanoseconds::max();
  }
  return o;
}

class packageService final : public PackageService {
 public:
  packageService(const AppContainer& container, std::shared_ptr<PackageStorage> packages,
                 std::shared_ptr<VersionStorage> versions,
                 std::shared_ptr<services::priority::ServicesPriorityApplier> applier,
                 std::shared_ptr<filters::PermissionsFilter> filter)
      : packageStorageService(std::move(packages)),
        versionStorageService(std::move(versions)),
        permFilter(std::move(filter)),
        logger(container.Logger()->GetLogger("package_service")),
        config(container.Config()),
        servicesPriorityApplier(std::move(applier)),
        countTimeout(config->Get()->Stats.PackageCountCacheTimeout),
        packageCountCache(CountCacheOptions(countTimeout)) {}

  Result<std::int64_t> CountPackages(const zv::Context& ctx) override {
    if (auto cached = packageCountCache.Get(kCountKey)) return *cached;
    auto count = packageStorageService->CountPackages(ctx);
    if (!count) {
      logger->Errorfc(ctx, "Could not count packages, %v", count.error());
      return Fail(count.error());
    }
    if (countTimeout > std::chrono::nanoseconds::zero()) {
      packageCountCache.Set(kCountKey, *count);
    } else {
      packageCountCache.SetWithoutExpiry(kCountKey, *count);
    }
    return *count;
  }

  Status Create(const zv::Context& ctx, const PackagePtr& model) override {
    if (auto st = validatePackageFields(model.get()); !st) return st;
    // Asked first: the store's refusal of the key would carry the engine's
    // text, and a unique index on a lookup table fails the same way when a
    // concurrent writer added the same repository or license first.
    auto stored = packageStorageService->FindByPkgIdWithSpecificVersions(ctx, model->Pkgid, {});
    if (!stored) return Fail(stored.error());
    if (stored->Package != nullptr) {
      return Fail(Error(zv::format::Sprintf("create package failed, package id already exists (%v)", model->Pkgid),
                        ErrorKind::kAlreadyExists));
    }
    return create(ctx, model);
  }

 private:
  // Create, once the package is known to be new.
  Status create(const zv::Context& ctx, const PackagePtr& model) {
    const auto now = NowUtc();
    model->Created = now;
    setVersionsCreatedModified(*model, now);
    model->RespectsSemver = true;
    model->Stats = calcPackageStats(*model);
    if (model->Versions) {
      for (const auto& v : *model->Versions) {
        if (v != nullptr) v->Stats = calcVersionStats(*v);
      }
    }
    if (auto st = model::semver::PopulateUnchangedFieldsFromLatestVersionIfNeeded(*model, *model); !st) return st;
    model->Modified = now;
    if (model->Versions && !model->Versions->empty()) {
      model->Modified = DateTime{};
      setPackageModified(*model);
    }
    auto out = packageStorageService->Create(ctx, *model);
    if (!out.status) return out.status;
    if (!out.flag) return Fail(Error("create package failed, Failed to create package in database"));
    return Ok();
  }

 public:

  Result<bool> Delete(const zv::Context& ctx, const std::string& pkgid) override {
    if (pkgid.empty()) return Fail(BadArgument("delete package failed. bad argument, package id cannot be empty"));
    if (auto st = packageStorageService->LockByPkgid(ctx, pkgid); !st) return Fail(st.error());
    auto out = packageStorageService->Delete(ctx, pkgid);
    if (!out.status) return Fail(out.status.error());
    return out.flag;
  }

  Result<std::vector<PackagePtr>> FindByName(const zv::Context& ctx, const std::string& name, bool exact) override {
    if (name.empty()) {
      return Fail(BadArgument("find package by name failed. bad argument, package name cannot be empty"));
    }
    auto found = packageStorageService->FindByName(ctx, name, FullProjection(), exact);
    if (!found) return Fail(found.error());
    auto kept = permFilter->Packages(ctx, *found);
    if (!kept) return Fail(kept.error());
    return std::move(kept->kept);
  }

  Result<PackagePtr> FindByPkgid(const zv::Context& ctx, const std::string& pkgid) override {
    if (pkgid.empty()) {
      return Fail(BadArgument("find package by id failed. Bad argument, package id cannot be empty"));
    }
    auto found = packageStorageService->FindByPkgId(ctx, pkgid, FullProjection());
    if (!found) return Fail(found.error());
    if (*found == nullptr) return PackagePtr();
    auto kept = permFilter->Packages(ctx, {*found});
    if (!kept) return Fail(kept.error());
    return kept->kept.empty() ? PackagePtr() : kept->kept.front();
  }

  Result<filters::FoundWithAcl<PackagePtr>> FindByQueryWithVersionsCount(const zv::Context& ctx,
                                                                         const PackageQuery& query) override {
    std::function<Result<std::vector<PackagePtr>>(const zv::Context&, const PackageQuery&)> search =
        [this](const zv::Context& c, const PackageQuery& q) {
          return packageStorageService->FindByQueryWithVersionsCount(c, q);
        };
    filters::Filterer<PackagePtr> filter = [this](const zv::Context& c, const std::vector<PackagePtr>& page) {
      return permFilter->Packages(c, page);
    };
    return FindWithAcl<PackagePtr, PackageQuery>(ctx, query, search, filter, MaxFetches(*config->Get()));
  }

  Status QueryParser(const std::string& op, const std::string& key, const Operand& value,
                     PackageQuery& query) override {
    return queryparser::ParsePackageCriterion(op, key, value, query);
  }

  Status Update(const zv::Context& ctx, const std::string& pkgid, const PackagePtr& to_store,
                const PackageModel& request, std::int64_t row_id) override {
    if (to_store == nullptr) return Fail(BadArgument("update package failed. bad argument, package cannot be nil"));
    if (to_store->Pkgid.empty()) {
      return Fail(BadArgument("update package failed. bad argument, pkgid cannot be empty"));
    }
    setVersionsCreatedModified(*to_store, NowUtc());
    const std::string expected = to_store->LatestVersionName;
    const bool was_semver = to_store->RespectsSemver;
    if (auto st = model::semver::PopulateUnchangedFieldsFromLatestVersionIfNeeded(*to_store, request); !st) return st;
    auto find = [&]() { return versionStorageService->FindMaxModifiedMainFields(ctx, row_id); };
    if (auto st = populateFieldsConsideringDbVersionsIfNeeded(
            *to_store, request, was_semver, find, "failed to update package '" + to_store->Pkgid + "'");
        !st) {
      return st;
    }
    setPackageModified(*to_store);
    auto out = packageStorageService->Update(ctx, pkgid, *to_store, expected);
    if (!out.status) return out.status;
    if (!out.flag) return Fail(Error("failed to update package " + to_store->Pkgid + " in database"));
    return Ok();
  }

  Result<bool> Upsert(const zv::Context& ctx, const std::string& pkgid, const PackageModel& request,
                      const Json& patch) override {
    if (pkgid.empty()) return Fail(BadArgument("upsert package failed. Bad argument, package id cannot be empty"));
    // Held to the commit: a second writer of this package reads it only
    // after this one's write, never the same stored state.
    if (auto st = packageStorageService->LockByPkgid(ctx, pkgid); !st) {
      return Fail(Errorf("Error while trying to find package id '%s': %w", pkgid, st.error()));
    }
    std::vector<std::string> names;
    if (request.Versions) {
      for (const auto& v : *request.Versions) {
        if (v != nullptr) names.push_back(v->Name);
      }
    }
    auto stored = packageStorageService->FindByPkgIdWithSpecificVersions(ctx, pkgid, names);
    if (!stored) return Fail(Errorf("Error while trying to find package id '%s': %w", pkgid, stored.error()));
    if (stored->Package != nullptr) {
      if (auto st = upsertStored(ctx, pkgid, request, patch, *stored); !st) return Fail(st.error());
      return false;
    }
    logger->Debugfc(ctx, "Creating package %s", pkgid);
    if (request.Pkgid != pkgid) {
      logger->Debugfc(ctx, "Package creation does not allow altering the pkgid (%v != %v)", request.Pkgid, pkgid);
      return Fail(BadArgument("package creation does not allow altering the pkgid"));
    }
    auto model = std::make_shared<PackageModel>(request);
    if (auto st = validatePackageFields(model.get()); !st) return Fail(st.error());
    if (auto st = create(ctx, model); !st) return Fail(st.error());
    return true;
  }

 private:
  Status validatePackageFields(const PackageModel* model) const {
    std::vector<std::string> failed;
    if (model == nullptr) {
      failed.push_back("bad argument, package cannot be nil");
    } else {
      if (model->Name.empty()) failed.push_back("bad argument, package name cannot be empty");
      if (model->PackageType.empty()) failed.push_back("bad argument, package type cannot be empty");
    }
    return JoinedChecks(failed, "create package failed");
  }

  Status upsertStored(const zv::Context& ctx, const std::string& pkgid, const PackageModel& request,
                      const Json& patch, const db::storage::packages::PackageWithId& stored) {
    logger->Debugfc(ctx, "Updating package %s", pkgid);
    if (request.Pkgid != pkgid) logger->Debugfc(ctx, "Changing PkgId from %v to %v", pkgid, request.Pkgid);
    auto merged = stored.Package->MergePatch(request, patch);
    if (!merged) {
      auto e = Errorf("merging failed during package upsert, error merging patch request for package id '%s', %+v",
                      pkgid, merged.error());
      logger->Errorfc(ctx, "%s", e.Text());
      return Fail(e.WithCause(merged.error()).WithKind(merged.error().Kind()));
    }
    auto to_store = servicesPriorityApplier->Package(ctx, request.MinWriteLevel, *stored.Package, *merged);
    // The guard of the write is the name read with the stored package: a
    // body cannot move it, only the versions can.
    to_store->LatestVersionName = stored.Package->LatestVersionName;
    return Update(ctx, pkgid, to_store, request, stored.Id);
  }


  std::shared_ptr<PackageStorage> packageStorageService;
  std::shared_ptr<VersionStorage> versionStorageService;
  std::shared_ptr<filters::PermissionsFilter> permFilter;
  std::shared_ptr<commons::log::Logger> logger;
  std::shared_ptr<base::ConfigBearer> config;
  std::shared_ptr<services::priority::ServicesPriorityApplier> servicesPriorityApplier;
  const std::chrono::nanoseconds countTimeout;
  platform::cache::ExpiringCache<std::string, std::int64_t> packageCountCache;
};

}  // namespace

std::shared_ptr<PackageService> NewPackageService(
    const AppContainer& container, std::shared_ptr<db::storage::packages::PackageStorageService> packages,
    std::shared_ptr<db::storage::versions::VersionStorageService> versions,
    std::shared_ptr<services::priority::ServicesPriorityApplier> applier,
    std::shared_ptr<filters::PermissionsFilter> filter) {
  return std::make_shared<packageService>(container, std::move(packages), std::move(versions), std::move(applier),
                                          std::move(filter));
}

}  // namespace zv::metadata::services::packages
